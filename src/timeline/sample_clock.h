#pragma once
// SampleClock: when each sample still in the ring was recorded. Samples are
// numbered by absolute position (the p-th interleaved sample ever pushed,
// the same count as total_written); the clock keeps anchors, each pinning one
// frame-aligned position to a wall-clock time, and runs at the nominal rate
// from one anchor to the next. The capture side adds anchors as blocks arrive
// and drops those the ring has overwritten, so the store stays bounded by the
// ring's length. Guarded by the ring's lock like the ring itself.
//
// Anchor times never decrease (a later anchor that would be earlier is held
// at the previous one's time), which makes the time → position direction a
// monotonic function: windows asked for by consecutive time ranges tile the
// positions exactly, with no overlap and no hole.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/wall_time.h"

namespace auralith {

struct ClockAnchor {
  uint64_t position = 0;  // interleaved samples; a multiple of the channel count
  UnixNanos time = 0;

  bool operator==(const ClockAnchor&) const = default;
};

class SampleClock {
 public:
  // `ring_capacity` (samples) sizes the anchor store for one anchor per
  // 20 ms of the ring plus slack; pushes come in far larger blocks. A rate
  // or channel count of 0 (no stream) makes a clock that never knows.
  SampleClock(uint32_t sample_rate, uint16_t channels, uint64_t ring_capacity);

  // Position `position` was recorded at `time`. Positions never go back. An
  // anchor that the last one already predicts within a microsecond adds
  // nothing and is skipped, as is one closer than 20 ms of audio to the last
  // unless `force` (the first block after a gap, where the timeline jumps).
  // The last anchor's own position gives it a new time.
  void anchor(uint64_t position, UnixNanos time, bool force = false);

  // Drops anchors the ring no longer needs: all but the last one at or before
  // `oldest`, the position of the oldest sample held.
  void forget_before(uint64_t oldest);

  bool known() const { return count_ > 0; }

  // Time of a sample: from the nearest anchor at or before it (the first one
  // for earlier positions), at the nominal rate. Empty when no anchor exists.
  std::optional<UnixNanos> time_of(uint64_t position) const;

  // The first frame-aligned position whose time is `time` or later, on the
  // timeline extended past both ends at the nominal rate. Empty when there is
  // no anchor or when that position would lie before position 0; saturates
  // at the largest position.
  std::optional<uint64_t> position_at(UnixNanos time) const;

  uint32_t sample_rate() const { return rate_; }
  uint16_t channels() const { return channels_; }
  size_t anchor_count() const { return count_; }
  const ClockAnchor& anchor_at(size_t i) const { return store_[(first_ + i) % store_.size()]; }

 private:
  // Index of the last anchor whose position is <= `position`, or -1.
  long last_at_or_before(uint64_t position) const;

  uint32_t rate_;
  uint16_t channels_;
  uint64_t min_spacing_;            // samples
  std::vector<ClockAnchor> store_;  // circular, allocated once
  size_t first_ = 0;
  size_t count_ = 0;
};

}  // namespace auralith
