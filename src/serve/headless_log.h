#pragma once
// The plain lines a headless run writes on standard error, where a service
// manager's journal or a script's log collects them: one when recording
// starts, one for each overrun the capture recovers from, one each time a
// device that --reconnect waits for goes and comes back, and one saying why
// the run stopped. A terminal run shows the same facts on its dashboard
// instead.
//
// When standard error is the systemd journal (JOURNAL_STREAM names its
// device and inode), each line starts with its sd-daemon priority, "<3>" for
// errors, "<4>" for warnings, "<6>" for information, so `journalctl -p`
// can pick them out; anywhere else the lines are plain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_facts.h"

namespace auralith {

// "recording: source={} ({}) | {}ch / {} Hz / {} | api=http://{} | ring={} min | ring file={}"
// with "none" for a ring kept in memory only; ends with a newline.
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

enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6 };

// Whether `journal_stream` (the value of JOURNAL_STREAM, "<device>:<inode>")
// names the file open as `fd`.
bool is_journal_stream(const char* journal_stream, int fd);

// True when standard error is the journal, looked up once per process.
bool stderr_is_journal();

// `text`, one or more lines each ending in a newline (a last line without
// one is completed), with "<N>" in front of every line when `journal`.
std::string with_priority(std::string_view text, LogPriority priority, bool journal);

// "stopped: {reason}" ending with a newline.
std::string format_stop_line(std::string_view reason);

// "signal SIGTERM", or "signal 64" for one without a name.
std::string signal_stop_reason(int sig);

}  // namespace auralith
