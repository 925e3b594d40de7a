/*
 * Loads a configuration file and splits it into entries in two separate steps: read_config_file
 * turns a path into bytes with plain system calls, and parse_config_text turns bytes into names,
 * values and line numbers without touching the disk. Both stop at the first problem and return one
 * finished message. The parser prints `shown_path` as it gets it, so a caller passes a path that
 * has already been through shown_text.
 */
#include "cli/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace auralith {

namespace {

// A configuration file is a few kilobytes; past this it is not one.
constexpr size_t kMaxConfigBytes = 1 << 20;

// The result points into `s`, so the text behind it must outlive it.
std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string shown_text(std::string_view bytes) {
  return escape_control_characters(lossy_utf8(bytes));
}

Result<std::vector<ConfigEntry>, std::string> parse_config_text(std::string_view text,
                                                                std::string_view shown_path) {
  std::vector<ConfigEntry> entries;
  size_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // The last line may lack a newline; npos + 1 would wrap to 0 and hand back the same text for
    // ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    // A path holding one would be cut short where the system reads it.
    if (line.find('\0') != std::string_view::npos) {
      return fail(fmt::format("{}:{}: the line holds a NUL byte, which no name or value may",
                              shown_path, number));
    }
    size_t eq = line.find('=');
    std::string_view name = eq == std::string_view::npos ? line : trimmed(line.substr(0, eq));
    if (eq == std::string_view::npos || !is_name(name)) {
      return fail(fmt::format(
          "{}:{}: expected 'name = value', a comment starting with '#' or a blank line, found "
          "'{}'",
          shown_path, number, shown_text(line)));
    }
    // The value may be empty, and `a = b = c` gives the name `a` and the value `b = c`. A repeated
    // name stays as a second entry.
    entries.push_back({std::string(name), std::string(trimmed(line.substr(eq + 1))), number});
  }
  return entries;
}

Result<std::string, std::string> read_config_file(const std::string& path) {
  auto refused = [&](std::string_view reason) {
    return fail(fmt::format("cannot read configuration file '{}': {}", shown_text(path), reason));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refused(std::strerror(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return refused(std::strerror(e));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Exactly 1 MiB still passes.
    if (text.size() > kMaxConfigBytes) {
      ::close(fd);
      return refused("larger than 1 MiB, which no configuration file is");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace auralith
