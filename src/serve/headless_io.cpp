#include "serve/headless_io.h"

namespace auralith {

std::chrono::nanoseconds HeadlessLoopIo::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

Result<bool> HeadlessLoopIo::poll_event(std::chrono::nanoseconds timeout) {
  (void)stop_.wait_for(timeout);  // the loop looks at the flag itself
  return false;
}

// Never called: poll_event never reports an event.
Result<tui::Event> HeadlessLoopIo::read_event() { return fail(AppError("no terminal")); }

Status HeadlessLoopIo::draw(const DashboardFrame&) { return {}; }

}  // namespace auralith
