/*
 * Copies a ring's counters, gap totals and, on request, its held gaps during one lock hold, so
 * that the parts describe the same moment.
 */
#include "ring/ring_state.h"

namespace auralith {

template <RingSampleType S>
Result<RingState> read_ring_state(SharedRecorder<S>& ring, bool with_gaps) {
  RingState state;
  auto guard = ring.lock();
  if (guard.poisoned()) return fail(AppError("recorder unavailable"));
  state.counters = guard->counters();
  const GapRecord& gaps = guard.timeline().gaps();
  for (GapCause cause : kGapCauses)
    state.gap_totals[static_cast<size_t>(cause)] = gaps.totals(cause);
  // `gaps` refers into the recorder, so this copy must finish before `guard` goes.
  if (with_gaps) state.gaps.assign(gaps.held().begin(), gaps.held().end());
  return state;
}

#define AURALITH_INSTANTIATE(S) \
  template Result<RingState> read_ring_state<S>(SharedRecorder<S>&, bool);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
