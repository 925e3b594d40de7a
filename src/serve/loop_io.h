#pragma once
// LoopIo: what the serve main loop needs from the outside world: a monotonic
// clock, terminal events, drawing a frame and restoring the terminal. The
// real one wraps a TuiTerminal; tests drive the loop with a fake clock and
// scripted events, without a terminal and without sleeping.

#include <chrono>
#include <optional>

#include "core/result.h"
#include "dashboard/dashboard_frame.h"
#include "tui/event.h"

namespace auralith {

class LoopIo {
 public:
  virtual ~LoopIo() = default;

  // Monotonic time since an arbitrary fixed origin.
  virtual std::chrono::nanoseconds now() = 0;
  // True when an event is ready; waits at most `timeout`.
  virtual Result<bool> poll_event(std::chrono::nanoseconds timeout) = 0;
  virtual Result<tui::Event> read_event() = 0;
  virtual Status draw(const DashboardFrame& frame) = 0;
  // Gives the terminal back; called exactly once, before the loop returns.
  virtual void restore() = 0;
  // The terminal went away under the loop (hung up): the user has left, so
  // the run ends as if stopped, and nothing more is drawn.
  virtual bool terminal_gone() = 0;

  // Whether a drawn frame is seen by anyone. A loop whose frames nobody sees
  // (a headless run) keeps no dashboard pace: it ticks only every
  // quiet_interval() and otherwise sleeps in poll_event until the next tick,
  // the time limit or an event, whichever comes first.
  virtual bool shows_frames() { return true; }
  // How often a loop that shows no frames still ticks (for whatever draw
  // feeds besides a screen); none: only for the final frame.
  virtual std::optional<std::chrono::nanoseconds> quiet_interval() { return std::nullopt; }
};

}  // namespace auralith
