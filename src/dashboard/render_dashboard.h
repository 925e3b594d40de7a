#pragma once
// render_dashboard: draws one DashboardFrame over the whole drawing area:
// header, Transport, Ring Fill, Signal, Peak Trace, Counters, Local Access
// and Console panels. Reads the frame only and cannot fail.

#include "dashboard/dashboard_frame.h"
#include "tui/frame.h"

namespace auralith {

void render_dashboard(tui::Frame& frame, const DashboardFrame& data);

}  // namespace auralith
