#pragma once
// CaptureClock: the capture loop's clock and the waits that only time ends.
// The loop reads it wherever time decides what goes into the ring: the
// stream's start, the silence written while a device is gone, when to try the
// device again, and the audio an overrun lost. Serve uses the steady clock;
// tests use a fake one they move forward themselves, so those paths run to
// the frame and without waiting.

#include <poll.h>

#include <chrono>

namespace auralith {

class CaptureClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~CaptureClock() = default;

  virtual TimePoint now() = 0;
  // Waits until `wake` (polled for POLLIN) is ready or this clock reaches
  // `deadline`. Returns as poll does: above 0 with `wake.revents` set, 0 at
  // the deadline, below 0 with errno on a failure.
  virtual int wait(pollfd& wake, TimePoint deadline) = 0;
  // Backs off before a busy device or a failed poll is tried again.
  virtual void pause(std::chrono::milliseconds length) = 0;
};

// The steady clock, with real waits.
CaptureClock& steady_capture_clock();

}  // namespace auralith
