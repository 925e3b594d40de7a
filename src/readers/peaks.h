#pragma once
// Peaks: the overview of a stretch of the ring, as the lowest and highest
// sample of each of N equal buckets across it, scaled so full scale is 1.0
// whatever the sample type. Built from the ring's PeakSummary wherever a
// bucket covers whole blocks and from the samples themselves at its edges,
// so its cost follows the number of buckets, not the length of the stretch.
// The stretch is read through a RingCursor, a bounded amount of work per
// lock hold, oldest bucket first.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.h"
#include "core/stream_format.h"
#include "core/wall_time.h"
#include "ring/recorder.h"
#include "ring/ring_cursor.h"
#include "ring/window_placement.h"
#include "timeline/gap_record.h"

namespace auralith {

// Most buckets one overview may ask for: more than any screen is wide.
inline constexpr uint32_t kMaxPeakPoints = 10000;

// Which stretch, by absolute position. An absent end is the newest sample;
// an absent start is the oldest sample held.
using PeakSpan = PositionSpan;

struct PeakSeries {
  uint64_t start = 0;  // position of the first sample covered
  uint64_t end = 0;    // one past the last
  // One entry per bucket. Buckets split the stretch at frame boundaries
  // (the last absorbs a partial frame); there are fewer than asked when the
  // stretch has fewer frames, and none when it is empty. A bucket of NaN
  // only reads 0.
  std::vector<float> lo;
  std::vector<float> hi;
  // As the ring knew them when it placed the stretch: the times of its ends
  // and the recorded gaps sharing samples with it, oldest first.
  std::optional<UnixNanos> start_time;
  std::optional<UnixNanos> end_time;
  std::vector<Gap> gaps;
};

// Position of bucket edge `i` of `points` over [start, end) with `channels`
// samples per frame; edge `points` is `end`.
uint64_t peak_bucket_edge(uint64_t start, uint64_t end, uint16_t channels, uint32_t points,
                          uint32_t i);

// How many buckets a stretch of `samples` gets when `points` are asked for.
uint32_t peak_bucket_count(uint64_t samples, uint16_t channels, uint32_t points);

// The overview of `address`, placed as `placed` (by place_in_ring on `ring`).
// If the writer overtakes the scan, the address is placed afresh and the scan
// finished in one hold. `points` is 1 .. kMaxPeakPoints (the caller checks).
// Failures: Unavailable ("recorder unavailable") for a poisoned holder;
// OutOfRange as place_window has them.
template <RingSampleType S>
Result<PeakSeries, WindowFailure> read_peaks(SharedRecorder<S>& ring, PlacedWindow placed,
                                             const WindowAddress& address, uint32_t points,
                                             const StreamFormat& format);

// The overview of a stretch by position: placed, then read as above.
template <RingSampleType S>
Result<PeakSeries, WindowFailure> read_peaks(SharedRecorder<S>& ring, const PeakSpan& span,
                                             uint32_t points, uint16_t channels);

}  // namespace auralith
