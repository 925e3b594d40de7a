/*
 * Turns a window address into a stretch of absolute positions in the ring and finds where its
 * first sample sits in storage. place_in_ring takes the lock itself for a single placement, while
 * RingCursor::again works under a guard its caller already holds and replaces the cursor's earlier
 * placement. Both finish in describe, so counters, times, gaps and marks come from the same hold
 * as the placement.
 */
#include "ring/ring_cursor.h"

namespace auralith {

namespace {

// Storage index of position `p`, held in a ring with counters `c`.
uint64_t index_of(const RingCounters& c, uint64_t p) {
  // Until the ring is full the oldest sample is at index 0; after that it is at head, the next
  // slot to be overwritten. With capacity 8, head 3, len 8 and total 19, the oldest position is
  // 11, so position 14 gives (3 + 3) % 8 = 6.
  const uint64_t oldest_index = c.len == c.capacity ? c.head : 0;
  // oldest_index < capacity and p - oldest position < len <= capacity.
  return c.capacity == 0 ? 0 : (oldest_index + (p - (c.total_written - c.len))) % c.capacity;
}

// Fills in what goes with `placement`, read under the same hold.
template <RingSampleType S>
void describe(typename SharedRecorder<S>::Guard& guard, const WindowPlacement& placement,
              PlacedWindow& out) {
  const RingTimeline& timeline = guard.timeline();
  out.placement = placement;
  out.counters = guard->counters();
  out.start_time = timeline.clock().time_of(placement.start);
  out.end_time = placement.count == 0 ? out.start_time : timeline.clock().time_of(placement.end());
  out.gaps = timeline.gaps().overlapping(placement.start, placement.end());
  out.peak_bound = guard->peak_bound();
  out.marks = guard.marks().within(placement.start, placement.end());
}

}  // namespace

AppError window_overtaken() {
  return AppError("window overtaken by the recorder before it was sent");
}

template <RingSampleType S>
Result<PlacedWindow, WindowFailure> place_in_ring(SharedRecorder<S>& ring,
                                                  const WindowAddress& address,
                                                  const StreamFormat& format) {
  auto guard = ring.lock();
  if (guard.poisoned()) return fail(ring_unavailable());
  auto placement = place_window(address, guard->counters(), guard.timeline().clock(),
                                format.sample_rate, format.channels);
  if (!placement) return fail(std::move(placement).error());
  PlacedWindow out;
  describe<S>(guard, *placement, out);
  return out;
}

template <RingSampleType S>
Result<void, WindowFailure> RingCursor<S>::again(typename SharedRecorder<S>::Guard& guard) {
  const RingCounters counters = guard->counters();
  // A stored address is resolved afresh against the current counters and clock; without one, the
  // new placement is worked out from the last, so placed_ must not be overwritten before this. On
  // failure placed_ and start_index_ keep their old values.
  auto placement = address_ ? place_window(*address_, counters, guard.timeline().clock(),
                                           format_.sample_rate, format_.channels)
                            : place_again(placed_.placement, placed_.end_back(), counters);
  if (!placement) return fail(std::move(placement).error());
  describe<S>(guard, *placement, placed_);
  start_index_ = index_of(counters, placement->start);
  return {};
}

#define AURALITH_INSTANTIATE(S)                                  \
  template class RingCursor<S>;                                  \
  template Result<PlacedWindow, WindowFailure> place_in_ring<S>( \
      SharedRecorder<S>&, const WindowAddress&, const StreamFormat&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
