#pragma once
// GapRecord: every stretch of the ring that capture filled with silence
// because audio was lost (an overrun, the device suspended or gone), kept while
// the ring still holds it, plus running totals per cause over the whole run
// for the metrics. Guarded by the ring's lock like the ring itself.

#include <array>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "core/wall_time.h"

namespace auralith {

// Overrun and Suspend: the stream was restarted; DeviceLost: the device went
// away and capture waited for it to come back.
enum class GapCause { Overrun, Suspend, DeviceLost };

inline constexpr std::array<GapCause, 3> kGapCauses = {GapCause::Overrun, GapCause::Suspend,
                                                       GapCause::DeviceLost};

// "overrun", "suspend", "device_lost".
std::string_view gap_cause_label(GapCause cause);

struct Gap {
  uint64_t position = 0;  // first filled sample
  uint64_t samples = 0;   // interleaved samples filled
  GapCause cause = GapCause::Overrun;
  UnixNanos time = 0;  // wall-clock time of the first filled sample

  uint64_t end() const { return position + samples; }
  bool operator==(const Gap&) const = default;
};

struct GapTotals {
  uint64_t gaps = 0;
  uint64_t samples = 0;
};

class GapRecord {
 public:
  // A gap of no samples changes nothing; one that continues the last gap of
  // the same cause lengthens it.
  void add(const Gap& gap);

  // Drops the gaps that end at or before `oldest`, the oldest position held.
  void forget_before(uint64_t oldest);

  // The held gaps that share at least one sample with [start, end), oldest first.
  std::vector<Gap> overlapping(uint64_t start, uint64_t end) const;

  const std::deque<Gap>& held() const { return held_; }
  // Since the start of the run, pruned gaps included.
  GapTotals totals(GapCause cause) const { return totals_[static_cast<size_t>(cause)]; }

 private:
  // A device that overruns without end cannot grow the record without end:
  // the oldest gaps go first (the totals keep counting).
  static constexpr size_t kMaxHeld = 4096;

  std::deque<Gap> held_;
  std::array<GapTotals, kGapCauses.size()> totals_{};
};

}  // namespace auralith
