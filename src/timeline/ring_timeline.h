#pragma once
// RingTimeline: what the ring knows about its samples beyond their values,
// namely when each was recorded (the SampleClock) and which stretches are
// silence standing in for lost audio (the GapRecord). It lives beside the
// Recorder in the shared holder, under the same lock, and the capture side
// updates it in the same hold as the push, so a reader always sees samples,
// times and gaps that belong together.

#include <cstdint>
#include <optional>

#include "core/stream_format.h"
#include "core/wall_time.h"
#include "timeline/gap_record.h"
#include "timeline/sample_clock.h"

namespace auralith {

// What capture knows about one block besides its samples.
struct BlockTiming {
  std::optional<UnixNanos> time;  // wall-clock time of its first frame, when measured
  bool restarted = false;         // the first block of the stream or after it restarted
  // The stream's timing is still being learnt since its (re)start: `time`
  // comes from the best report so far and holds for the whole run, so it
  // retimes every block since the restart.
  bool settling = false;
  std::optional<GapCause> gap;  // silence standing in for audio that was lost
};

class RingTimeline {
 public:
  // A format of rate 0 gives a timeline that never knows a time (rings made
  // without a stream, in tests).
  RingTimeline(const StreamFormat& format, uint64_t ring_capacity)
      : clock_(format.sample_rate, format.channels, ring_capacity) {}

  // A block of `samples` was pushed at `position` (the total before the
  // push); the ring now holds nothing older than `oldest`.
  void note_block(uint64_t position, uint64_t samples, const BlockTiming& timing, uint64_t oldest);

  const SampleClock& clock() const { return clock_; }
  const GapRecord& gaps() const { return gaps_; }

 private:
  SampleClock clock_;
  GapRecord gaps_;
  uint64_t run_start_ = 0;  // position of the first block since the stream (re)started
};

}  // namespace auralith
