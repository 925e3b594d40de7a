#include "serve/headless_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/text.h"

namespace auralith {

std::string format_start_line(const RunFacts& f, float ring_minutes,
                              const std::optional<std::string>& ring_file) {
  return fmt::format(
      "recording: source={} ({}) | {}ch / {} Hz / {} | api=http://{} | ring={} min | ring file={}\n",
      f.source_label, f.source_detail, f.format.channels, f.format.sample_rate, f.format_label,
      f.listen, ring_minutes, ring_file ? lossy_utf8(*ring_file) : std::string("none"));
}

std::string format_overrun_line(uint64_t silent_frames, uint32_t sample_rate) {
  double seconds = sample_rate == 0 ? 0.0 : static_cast<double>(silent_frames) / sample_rate;
  return fmt::format(
      "overrun recovered: {} frames ({:.3f} s) of silence stand in for the lost audio\n",
      silent_frames, seconds);
}

std::string format_device_lost_line(const std::string& source_label) {
  return fmt::format("device lost: {}; recording silence, reopening every second\n",
                     source_label);
}

std::string format_device_back_line(const std::string& source_label, uint64_t silent_frames,
                                    uint32_t sample_rate) {
  double seconds = sample_rate == 0 ? 0.0 : static_cast<double>(silent_frames) / sample_rate;
  return fmt::format("device back: {}; {} frames ({:.3f} s) of silence stand in for the outage\n",
                     source_label, silent_frames, seconds);
}

bool is_journal_stream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char end = 0;
  if (std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool stderr_is_journal() {
  static const bool journal = is_journal_stream(std::getenv("JOURNAL_STREAM"), 2);
  return journal;
}

std::string with_priority(std::string_view text, LogPriority priority, bool journal) {
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (journal) out += fmt::format("<{}>", static_cast<int>(priority));
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string format_stop_line(std::string_view reason) { return fmt::format("stopped: {}\n", reason); }

std::string signal_stop_reason(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return fmt::format("signal SIG{}", abbrev);
  return fmt::format("signal {}", sig);
}

}  // namespace auralith
