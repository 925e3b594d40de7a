/*
 * Builds the text of a headless run's log lines and leaves the writing to the caller. The line
 * formatters end their text with a newline, while signal_stop_reason returns a bare phrase that
 * fits as the reason for format_stop_line.
 */
#include "serve/headless_log.h"

#include <cstring>

#include <fmt/format.h>

#include "core/text.h"
#include "timeline/ring_counters.h"

namespace auralith {

std::string format_start_line(const RunFacts& f, float ring_minutes,
                              const std::optional<std::string>& ring_file) {
  return fmt::format(
      "recording: source={} ({}) | {}ch / {} Hz / {} | api=http://{} | page=http://{}/ | ring={} "
      "min | ring file={}\n",
      f.source_label, f.source_detail, f.format.channels, f.format.sample_rate, f.format_label,
      f.listen, f.listen, ring_minutes, ring_file ? lossy_utf8(*ring_file) : std::string("none"));
}

// The rate only turns the frame count into seconds: 24000 frames at 48000 Hz read as "24000 frames
// (0.500 s)".
std::string format_overrun_line(uint64_t silent_frames, uint32_t sample_rate) {
  return fmt::format(
      "overrun recovered: {} frames ({:.3f} s) of silence stand in for the lost audio\n",
      silent_frames, frames_to_seconds(silent_frames, sample_rate));
}

std::string format_device_lost_line(const std::string& source_label) {
  return fmt::format("device lost: {}; recording silence, reopening every second\n", source_label);
}

std::string format_device_back_line(const std::string& source_label, uint64_t silent_frames,
                                    uint32_t sample_rate) {
  return fmt::format("device back: {}; {} frames ({:.3f} s) of silence stand in for the outage\n",
                     source_label, silent_frames, frames_to_seconds(silent_frames, sample_rate));
}

std::string format_stop_line(std::string_view reason) {
  return fmt::format("stopped: {}\n", reason);
}

std::string signal_stop_reason(int sig) {
  // sigabbrev_np, a GNU extension, leaves out the SIG prefix ("TERM" for SIGTERM) and returns null
  // for a signal without a name, which then falls back to its number.
  if (const char* abbrev = ::sigabbrev_np(sig)) return fmt::format("signal SIG{}", abbrev);
  return fmt::format("signal {}", sig);
}

}  // namespace auralith
