#include "timeline/ring_timeline.h"

namespace auralith {

void RingTimeline::note_block(uint64_t position, uint64_t samples, const BlockTiming& timing,
                              uint64_t oldest) {
  if (timing.gap) {
    // The silence is timed by the audio before it, which ran up to the loss.
    const UnixNanos time = clock_.time_of(position).value_or(realtime_now());
    gaps_.add({position, samples, *timing.gap, time});
  }
  if (timing.restarted) run_start_ = position;
  if (timing.time && timing.settling && position > run_start_) {
    // One anchor for the run so far, at its start, as the best report puts it.
    const uint64_t frames = (position - run_start_) / clock_.channels();
    const auto back = static_cast<UnixNanos>(static_cast<unsigned __int128>(frames) *
                                             kNanosPerSecond / clock_.sample_rate());
    clock_.anchor(run_start_, *timing.time - back, true);
  } else if (timing.time) {
    clock_.anchor(position, *timing.time, timing.restarted);
  }
  clock_.forget_before(oldest);
  gaps_.forget_before(oldest);
}

}  // namespace auralith
