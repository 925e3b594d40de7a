#include "api/read_request.h"

#include <charconv>
#include <utility>

#include "url/form_urlencoded.h"

namespace auralith {

QueryMap build_query_map(std::string_view query) {
  QueryMap map;
  for (auto& [key, value] : parse_form_urlencoded(query)) map[std::move(key)] = std::move(value);
  return map;
}

Result<uint64_t> parse_unsigned_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(AppError("cannot parse integer from empty string"));
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail(AppError("invalid digit found in string"));
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return fail(AppError("number too large to fit in target type"));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return fail(AppError("invalid digit found in string"));
  }
  return value;
}

Result<ReadRequest> parse_read_request(const QueryMap& q) {
  ReadRequest r;
  if (auto it = q.find("end_back_samples"); it != q.end()) {
    auto v = parse_unsigned_decimal(it->second);
    if (!v) return fail(std::move(v).error().context("invalid end_back_samples"));
    r.end_back_samples = *v;
  }
  auto count = q.find("count_samples");
  if (count == q.end()) return fail(AppError("missing count_samples"));
  auto v = parse_unsigned_decimal(count->second);
  if (!v) return fail(std::move(v).error().context("invalid count_samples"));
  r.count_samples = *v;

  if (auto it = q.find("format"); it != q.end()) {
    if (it->second == "wav") {
      r.format = SliceFormat::Wav;
    } else if (it->second == "raw") {
      r.format = SliceFormat::Raw;
    } else {
      return fail(AppError("unsupported format: " + it->second));
    }
  }
  return r;
}

}  // namespace auralith
