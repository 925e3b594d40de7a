/*
 * Gives the capture loop real time from the steady clock, with waits built on poll so that the
 * wake-up descriptor can end them early.
 */
#include "capture/capture_clock.h"

#include <algorithm>
#include <thread>

namespace auralith {
namespace {

class SteadyCaptureClock final : public CaptureClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }

  int wait(pollfd& wake, TimePoint deadline) override {
    // Rounded up, so a wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
    // A deadline already past must become 0, since poll takes a negative timeout as no limit.
    const auto timeout = std::max(left, std::chrono::milliseconds(0));
    return ::poll(&wake, 1, static_cast<int>(timeout.count()));
  }

  void pause(std::chrono::milliseconds length) override { std::this_thread::sleep_for(length); }
};

}  // namespace

CaptureClock& steady_capture_clock() {
  static SteadyCaptureClock clock;
  return clock;
}

}  // namespace auralith
