/*
 * Sends the status line before drawing, so a draw that fails has still reported, and stamps it
 * with the inner loop's own clock.
 */
#include "serve/notifying_loop_io.h"

#include <fmt/format.h>

namespace auralith {

std::string service_status_text(const DashboardFrame& f) {
  return fmt::format("{}: {:.1f} s buffered of {:.1f} s", f.source_label,
                     buffered_seconds(f.counters, f.format),
                     capacity_seconds(f.counters, f.format));
}

Status NotifyingLoopIo::draw(const DashboardFrame& frame) {
  notifier_.status(service_status_text(frame), inner_.now());
  return inner_.draw(frame);
}

}  // namespace auralith
