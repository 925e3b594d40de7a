#pragma once
// ReadRequest: the parameters of GET /read (which window, which encoding),
// parsed from the query of the request URL.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/slice_format.h"

namespace auralith {

struct ReadRequest {
  uint64_t end_back_samples = 0;
  uint64_t count_samples = 0;
  SliceFormat format = SliceFormat::Wav;

  bool operator==(const ReadRequest&) const = default;
};

// Decoded query keys and values; a key given more than once keeps its last value.
using QueryMap = std::map<std::string, std::string>;

// Form-urlencoded parsing of a URL query (without the '?').
QueryMap build_query_map(std::string_view query);

// A count of samples or a position in a query: the core unsigned reading,
// its failure as the text that stays attached as the cause.
Result<uint64_t> parse_count(std::string_view text);

// Fails with "invalid end_back_samples", "missing count_samples",
// "invalid count_samples" or "unsupported format: {}", judged in that order.
// The formats are "wav", "raw" and "flac"; whether the stream can be sent as
// FLAC is the handler's to judge.
// No range checks: the window cut judges the counts.
Result<ReadRequest> parse_read_request(const QueryMap& q);

}  // namespace auralith
