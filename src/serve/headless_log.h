#pragma once
// The plain lines a headless run writes on standard error, where a service
// manager's journal or a script's log collects them: one when recording
// starts, one for each overrun the capture recovers from, one each time a
// device that --reconnect waits for goes and comes back, and one saying why
// the run stopped. A terminal run shows the same facts on its dashboard
// instead.
// Each is written with its journal priority (core/journal_line.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/journal_line.h"
#include "core/run_facts.h"

namespace auralith {

// "recording: source={} ({}) | {}ch / {} Hz / {} | api=http://{} | page=http://{}/ | ring={} min |
// ring file={}" with "none" for a ring kept in memory only; ends with a newline. The page's
// address is the API's; the access token is never written.
std::string format_start_line(const RunFacts& facts, float ring_minutes,
                              const std::optional<std::string>& ring_file);

// "overrun recovered: {} frames ({:.3f} s) of silence stand in for the lost audio"
// ending with a newline.
std::string format_overrun_line(uint64_t silent_frames, uint32_t sample_rate);

// "device lost: {label}; recording silence, reopening every second" and
// "device back: {label}; {} frames ({:.3f} s) of silence stand in for the
// outage", each ending with a newline: what a --reconnect run logs.
std::string format_device_lost_line(const std::string& source_label);
std::string format_device_back_line(const std::string& source_label, uint64_t silent_frames,
                                    uint32_t sample_rate);

// "stopped: {reason}" ending with a newline.
std::string format_stop_line(std::string_view reason);

// "signal SIGTERM", or "signal 64" for one without a name.
std::string signal_stop_reason(int sig);

}  // namespace auralith
