#pragma once
// RingState: what the ring holds besides its samples (its counters, the gaps
// on record and their running totals), copied out in one lock hold, for the
// documents that describe the ring rather than read it. Readers of samples
// go through RingCursor.

#include <array>
#include <vector>

#include "core/result.h"
#include "ring/recorder.h"
#include "timeline/gap_record.h"
#include "timeline/ring_counters.h"

namespace auralith {

struct RingState {
  RingCounters counters;
  std::array<GapTotals, kGapCauses.size()> gap_totals{};
  // The gaps the ring still holds, oldest first; filled only when asked for.
  std::vector<Gap> gaps;
};

// "recorder unavailable" for a poisoned holder.
template <RingSampleType S>
Result<RingState> read_ring_state(SharedRecorder<S>& ring, bool with_gaps = false);

#define AURALITH_DECLARE_RING_STATE_(S) \
  extern template Result<RingState> read_ring_state<S>(SharedRecorder<S>&, bool);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_RING_STATE_)
#undef AURALITH_DECLARE_RING_STATE_

}  // namespace auralith
