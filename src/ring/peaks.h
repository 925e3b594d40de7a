#pragma once
// Peaks: the overview of a stretch of the ring, as the lowest and highest
// sample of each of N equal buckets across it, scaled so full scale is 1.0
// whatever the sample type. Built from the ring's PeakSummary wherever a
// bucket covers whole blocks and from the samples themselves at its edges,
// so its cost follows the number of buckets, not the length of the stretch.
// The lock is taken in short holds, oldest bucket first, as a window read
// takes it.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.h"
#include "ring/recorder.h"
#include "ring/window.h"

namespace auralith {

// Most buckets one overview may ask for: more than any screen is wide.
inline constexpr uint32_t kMaxPeakPoints = 10000;

// Which stretch, by absolute position (the count of samples pushed before
// it, as total_written counts). An absent end is the newest sample; an
// absent start is the oldest sample held.
struct PeakSpan {
  std::optional<uint64_t> start = std::nullopt;
  std::optional<uint64_t> end = std::nullopt;
  bool operator==(const PeakSpan&) const = default;
};

struct PeakSeries {
  uint64_t start = 0;  // position of the first sample covered
  uint64_t end = 0;    // one past the last
  // One entry per bucket. Buckets split the stretch at frame boundaries
  // (the last absorbs a partial frame); there are fewer than asked when the
  // stretch has fewer frames, and none when it is empty. A bucket of NaN
  // only reads 0.
  std::vector<float> lo;
  std::vector<float> hi;
};

// Position of bucket edge `i` of `points` over [start, end) with `channels`
// samples per frame; edge `points` is `end`.
uint64_t peak_bucket_edge(uint64_t start, uint64_t end, uint16_t channels, uint32_t points,
                          uint32_t i);

// How many buckets a stretch of `samples` gets when `points` are asked for.
uint32_t peak_bucket_count(uint64_t samples, uint16_t channels, uint32_t points);

// `points` is 1 .. kMaxPeakPoints (the caller checks). Failures: Unavailable
// ("recorder unavailable") for a poisoned holder; OutOfRange ("range not
// held: …") when the stretch is not wholly held.
template <RingSampleType S>
Result<PeakSeries, WindowFailure> read_peaks(SharedRecorder<S>& ring, const PeakSpan& span,
                                             uint32_t points, uint16_t channels);

}  // namespace auralith
