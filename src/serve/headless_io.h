#pragma once
// HeadlessLoopIo: the main loop's outside world when serve runs without a
// terminal. There are no events (each poll waits out its slice, so the stop
// flag and the time limit are noticed at the same pace as with a terminal),
// frames are not drawn, and there is nothing to restore. Standard input is
// never read: a service's is /dev/null, a script's may be anything.

#include "serve/loop_io.h"

namespace auralith {

class HeadlessLoopIo : public LoopIo {
 public:
  std::chrono::nanoseconds now() override;
  Result<bool> poll_event(std::chrono::nanoseconds timeout) override;
  Result<tui::Event> read_event() override;
  Status draw(const DashboardFrame& frame) override;
  void restore() override {}
  bool terminal_gone() override { return false; }
};

}  // namespace auralith
