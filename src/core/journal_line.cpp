/*
 * Matches an open descriptor against the device and inode in JOURNAL_STREAM, and rebuilds log text
 * line by line with an optional priority prefix.
 */
#include "core/journal_line.h"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include <fmt/format.h>

namespace auralith {

bool is_journal_stream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char end = 0;
  // The trailing %c catches text after the inode: "8:123" converts two items and passes, "8:123x"
  // converts three and is refused.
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
    if (journal) out += fmt::format("<{}>", static_cast<int>(priority));
    out += text.substr(0, end);
    out += '\n';
    // Here npos + 1 would wrap to 0, remove nothing and loop forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace auralith
