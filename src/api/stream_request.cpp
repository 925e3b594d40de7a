/*
 * Reads the start, the encoding and the bitrate of a live stream from a query, in that order, and
 * stops at the first failure. At most one start key may be present, and the parser for that key
 * fills the matching alternative of the variant. The bitrate comes last because it is stored
 * inside the Opus alternative that the format must already have chosen.
 */
#include "api/stream_request.h"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace auralith {

namespace {

// The order decides how a clash is worded: the earlier key is the one already given, so
// start=1&from=2 yields "from cannot be combined with start".
constexpr std::array<std::string_view, 3> kStartKeys = {"start", "seconds_ago", "from"};

const std::string* find(const QueryMap& q, std::string_view key) {
  auto it = q.find(std::string(key));
  return it == q.end() ? nullptr : &it->second;
}

// Passes a parsed value through, or puts the name of its key in front of the parser's own reason.
template <class T>
Result<T> value_of(Result<T> parsed, std::string_view key) {
  if (!parsed) return fail(std::move(parsed).error().context(fmt::format("invalid {}", key)));
  return std::move(parsed).value();
}

}  // namespace

Result<StreamQuery> parse_stream_query(const QueryMap& q) {
  std::string_view given;
  for (std::string_view key : kStartKeys) {
    if (!find(q, key)) continue;
    if (!given.empty())
      return fail(AppError(fmt::format("{} cannot be combined with {}", key, given)));
    given = key;
  }
  StreamQuery out;
  // With no start key `given` stays empty, none of the branches runs, and the stream starts at the
  // newest sample.
  if (given == "start") {
    auto start = value_of(parse_count(*find(q, "start")), "start");
    if (!start) return fail(std::move(start).error());
    out.start = StreamFromPosition{*start};
  } else if (given == "seconds_ago") {
    auto seconds = value_of(parse_decimal_seconds(*find(q, "seconds_ago")), "seconds_ago");
    if (!seconds) return fail(std::move(seconds).error());
    out.start = StreamSecondsAgo{*seconds};
  } else if (given == "from") {
    auto from = value_of(parse_time_point(*find(q, "from")), "from");
    if (!from) return fail(std::move(from).error());
    out.start = StreamFromClock{*from};
  }
  // "wav" skips the block because out.format already holds it.
  if (const std::string* f = find(q, "format"); f != nullptr && *f != "wav") {
    if (*f == "raw") {
      out.format = SliceFormat::Raw;
    } else if (*f == "flac") {
      out.format = SliceFormat::Flac;
    } else if (*f == "opus") {
      out.format = OggOpusEncoding{};
    } else {
      return fail(AppError("unsupported format: " + *f));
    }
  }
  if (const std::string* b = find(q, "bitrate")) {
    // Null for every encoding but Opus, including the default one, so a bitrate without
    // format=opus is refused before its value is read.
    auto* opus = std::get_if<OggOpusEncoding>(&out.format);
    if (opus == nullptr) {
      return fail(AppError("invalid bitrate: only format=opus takes a bitrate"));
    }
    auto bits = parse_count(*b);
    // Text that is no number and a number out of range share one message, so parse_count's own
    // reason is dropped. The failure is tested first because *bits may only be read on success.
    if (!bits || *bits < kOpusMinBitrate || *bits > kOpusMaxBitrate) {
      return fail(AppError(fmt::format(
          "invalid bitrate: give bits per second as a whole number from {} to {}, such as {}",
          kOpusMinBitrate, kOpusMaxBitrate, kOpusDefaultBitrate)));
    }
    opus->bitrate = static_cast<uint32_t>(*bits);
  }
  return out;
}

}  // namespace auralith
