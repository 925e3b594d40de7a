/*
 * Splits a URL query into a map and reads the original form of a read from it. parse_count turns
 * each kind of decimal failure into a fixed text, and parse_read_request puts the name of the key
 * in front as context.
 */
#include "api/read_request.h"

#include <utility>

#include "core/unsigned_decimal.h"
#include "url/form_urlencoded.h"

namespace auralith {

QueryMap build_query_map(std::string_view query) {
  QueryMap map;
  // Assignment overwrites an earlier value, so with format=wav&format=raw the map ends up holding
  // "raw".
  for (auto& [key, value] : parse_form_urlencoded(query)) map[std::move(key)] = std::move(value);
  return map;
}

Result<uint64_t> parse_count(std::string_view text) {
  Result<uint64_t, DecimalError> value = parse_unsigned_decimal(text);
  if (value.ok()) return *value;
  switch (value.error()) {
    case DecimalError::Empty:
    case DecimalError::SignOnly:
      return fail(AppError("cannot parse integer from empty string"));
    case DecimalError::InvalidDigit:
      return fail(AppError("invalid digit found in string"));
    // Leaves the switch for the return below it, which also gives the function an ending on every
    // path.
    case DecimalError::TooLarge:
      break;
  }
  return fail(AppError("number too large to fit in target type"));
}

Result<ReadRequest> parse_read_request(const QueryMap& q) {
  ReadRequest r;
  if (auto it = q.find("end_back_samples"); it != q.end()) {
    auto v = parse_count(it->second);
    if (!v) return fail(std::move(v).error().context("invalid end_back_samples"));
    r.end_back_samples = *v;
  }
  auto count = q.find("count_samples");
  // Only this key is required: without end_back_samples the window ends at offset 0, and without a
  // format it is WAV.
  if (count == q.end()) return fail(AppError("missing count_samples"));
  auto v = parse_count(count->second);
  if (!v) return fail(std::move(v).error().context("invalid count_samples"));
  r.count_samples = *v;

  if (auto it = q.find("format"); it != q.end()) {
    if (it->second == "wav") {
      r.format = SliceFormat::Wav;
    } else if (it->second == "raw") {
      r.format = SliceFormat::Raw;
    } else if (it->second == "flac") {
      r.format = SliceFormat::Flac;
    } else {
      return fail(AppError("unsupported format: " + it->second));
    }
  }
  return r;
}

}  // namespace auralith
