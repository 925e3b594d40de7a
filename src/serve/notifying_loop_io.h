#pragma once
// NotifyingLoopIo: passes everything to the loop's real outside world and,
// at each status tick, hands the service manager a short status line (the
// source and how much audio the ring holds), at most every few seconds; a
// loop that shows no frames ticks that often for it.

#include "serve/loop_io.h"
#include "serve/service_notifier.h"

namespace auralith {

// "{source label}: {:.1f} s buffered of {:.1f} s"
std::string service_status_text(const DashboardFrame& frame);

class NotifyingLoopIo : public LoopIo {
 public:
  NotifyingLoopIo(LoopIo& inner, ServiceNotifier& notifier) : inner_(inner), notifier_(notifier) {}

  std::chrono::nanoseconds now() override { return inner_.now(); }
  Result<bool> poll_event(std::chrono::nanoseconds timeout) override {
    return inner_.poll_event(timeout);
  }
  Result<tui::Event> read_event() override { return inner_.read_event(); }
  Status draw(const DashboardFrame& frame) override;
  void restore() override { inner_.restore(); }
  bool terminal_gone() override { return inner_.terminal_gone(); }
  bool shows_frames() override { return inner_.shows_frames(); }
  std::optional<std::chrono::nanoseconds> quiet_interval() override {
    return ServiceNotifier::kStatusInterval;
  }

 private:
  LoopIo& inner_;
  ServiceNotifier& notifier_;
};

}  // namespace auralith
