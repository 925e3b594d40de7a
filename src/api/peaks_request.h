#pragma once
// The parameters of GET /peaks: how many buckets, over which stretch of the
// ring. The stretch is named by positions (start, end: samples counted from
// the start of the run, as total_written counts) or by wall-clock times
// (from, to: as GET /read takes them), never both; without either the
// overview covers everything the ring holds.

#include <cstdint>
#include <optional>

#include "api/read_address.h"
#include "api/read_request.h"
#include "core/result.h"
#include "readers/peaks.h"

namespace auralith {

struct PeaksRequest {
  uint32_t points = 0;
  PeakSpan span;                     // by position
  std::optional<ClockSpan> clock{};  // by time; the span is then empty
  bool operator==(const PeaksRequest&) const = default;
};

// Fails with "missing points", "invalid points" (not 1 .. kMaxPeakPoints),
// then for positions "invalid start", "invalid end" or "start is later than
// end", for times "{start or end} cannot be combined with {from or to}",
// "missing from", "invalid from", "invalid to" or "from is later than to",
// judged in that order. Whether the stretch is held is for the ring to say.
Result<PeaksRequest> parse_peaks_request(const QueryMap& q);

}  // namespace auralith
