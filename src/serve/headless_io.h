#pragma once
// HeadlessLoopIo: the main loop's outside world when serve runs without a
// terminal. There are no events: a poll sleeps until the run's stop flag is
// set or its timeout passes, so the loop wakes only when it has something to
// do and a stop (a signal, a failed stream) is noticed at once. Frames are
// not drawn, and there is nothing to restore. Standard input is never read:
// a service's is /dev/null, a script's may be anything.

#include "core/stop_flag.h"
#include "serve/loop_io.h"

namespace auralith {

class HeadlessLoopIo : public LoopIo {
 public:
  // `stop` must outlive this object.
  explicit HeadlessLoopIo(const StopFlag& stop) : stop_(stop) {}

  std::chrono::nanoseconds now() override;
  Result<bool> poll_event(std::chrono::nanoseconds timeout) override;
  Result<tui::Event> read_event() override;
  Status draw(const DashboardFrame& frame) override;
  void restore() override {}
  bool terminal_gone() override { return false; }
  bool shows_frames() override { return false; }

 private:
  const StopFlag& stop_;
};

}  // namespace auralith
