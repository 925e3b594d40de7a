#pragma once
// A CaptureClock that moves only when the test moves it. The capture loop's
// timed waits block until the test's advance() passes their deadline or the
// stream is closed, so a test decides to the nanosecond what time the loop
// sees, and nothing waits on real time.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "capture/capture_clock.h"
#include "core/mutex.h"

namespace auralith::test {

class FakeCaptureClock final : public CaptureClock {
 public:
  FakeCaptureClock() : ticks_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FakeCaptureClock() override { ::close(ticks_); }
  FakeCaptureClock(const FakeCaptureClock&) = delete;
  FakeCaptureClock& operator=(const FakeCaptureClock&) = delete;

  TimePoint now() override {
    MutexLock lock(mutex_);
    return now_;
  }

  void advance(std::chrono::nanoseconds by) {
    {
      MutexLock lock(mutex_);
      now_ += by;
    }
    const uint64_t one = 1;
    while (::write(ticks_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  int wait(pollfd& wake, TimePoint deadline) override {
    for (;;) {
      wake.revents = 0;
      if (now() >= deadline) return 0;
      pollfd fds[2] = {{wake.fd, POLLIN, 0}, {ticks_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return -1;
      uint64_t count = 0;
      while (::read(ticks_, &count, sizeof count) > 0) {
      }
      if (fds[0].revents != 0) {
        wake.revents = fds[0].revents;
        return 1;
      }
    }
  }

  void pause(std::chrono::milliseconds) override {}

 private:
  Mutex mutex_;
  // Far from the steady clock's epoch, so no arithmetic on it goes below.
  TimePoint now_ GUARDED_BY(mutex_) = TimePoint(std::chrono::hours(1000));
  int ticks_;  // written by advance(), so a blocked wait looks at the time again
};

}  // namespace auralith::test
