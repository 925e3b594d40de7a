#pragma once
// Lines for the systemd journal. When standard error is the journal
// (JOURNAL_STREAM names its device and inode, as systemd sets it for a
// service), each line a program writes there may start with an sd-daemon
// priority, "<3>" for errors, "<4>" for warnings, "<6>" for information, so
// `journalctl -p` can pick them out; anywhere else lines stay plain. Every
// writer of log lines, whatever its layer, words them through this.

#include <string>
#include <string_view>

namespace auralith {

enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6 };

// Whether `journal_stream` (the value of JOURNAL_STREAM, "<device>:<inode>")
// names the file open as `fd`.
bool is_journal_stream(const char* journal_stream, int fd);

// True when standard error is the journal, looked up once per process.
bool stderr_is_journal();

// `text`, one or more lines each ending in a newline (a last line without
// one is completed), with "<N>" in front of every line when `journal`.
std::string with_priority(std::string_view text, LogPriority priority, bool journal);

// with_priority for standard error as it is.
inline std::string for_stderr(std::string_view text, LogPriority priority) {
  return with_priority(text, priority, stderr_is_journal());
}

}  // namespace auralith
