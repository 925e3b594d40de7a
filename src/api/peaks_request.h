#pragma once
// The parameters of GET /peaks: how many buckets, over which stretch of the
// ring. Positions count samples from the start of the run, as total_written
// does; without them the overview covers everything the ring holds.

#include <cstdint>

#include "api/read_request.h"
#include "core/result.h"
#include "ring/peaks.h"

namespace auralith {

struct PeaksRequest {
  uint32_t points = 0;
  PeakSpan span;
  bool operator==(const PeaksRequest&) const = default;
};

// Fails with "missing points", "invalid points" (not 1 .. kMaxPeakPoints),
// "invalid start", "invalid end" or "start is later than end", judged in
// that order. Whether the
// stretch is held is for the ring to say.
Result<PeaksRequest> parse_peaks_request(const QueryMap& q);

}  // namespace auralith
