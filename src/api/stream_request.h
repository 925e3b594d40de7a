#pragma once
// The parameters of GET /stream: where a live stream starts and how it is
// encoded. A stream starts at one of
//   start         a position (the sample count when it was recorded)
//   seconds_ago   decimal seconds back from the newest sample
//   from          a wall-clock time (RFC 3339 or Unix seconds)
// or, with none of them, at the newest sample; at most one may be given.
// `format` is wav (the default), raw, flac or opus; `bitrate`, for opus only,
// its bits per second.

#include <cstdint>
#include <optional>
#include <variant>

#include "api/read_request.h"
#include "codec/live_encoding.h"
#include "core/decimal_seconds.h"
#include "core/result.h"
#include "core/slice_format.h"
#include "core/wall_time.h"

namespace auralith {

struct StreamNewest {
  bool operator==(const StreamNewest&) const = default;
};

struct StreamSecondsAgo {
  DecimalSeconds seconds;
  bool operator==(const StreamSecondsAgo&) const = default;
};

struct StreamFromPosition {
  uint64_t start = 0;
  bool operator==(const StreamFromPosition&) const = default;
};

struct StreamFromClock {
  UnixNanos from = 0;
  bool operator==(const StreamFromClock&) const = default;
};

using StreamStart =
    std::variant<StreamNewest, StreamSecondsAgo, StreamFromPosition, StreamFromClock>;

struct StreamQuery {
  StreamStart start = StreamNewest{};
  LiveEncoding format = SliceFormat::Wav;
  bool operator==(const StreamQuery&) const = default;
};

// Fails with "{key} cannot be combined with {key}" (keys in the order start,
// seconds_ago, from), then "invalid {key}" with the value's own reason, then
// "unsupported format: {}" for any format but wav (the default), raw, flac
// and opus, then "invalid bitrate: …" for a bitrate that is no whole number
// from kOpusMinBitrate to kOpusMaxBitrate or comes without format=opus.
Result<StreamQuery> parse_stream_query(const QueryMap& q);

}  // namespace auralith
