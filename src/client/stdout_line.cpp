/*
 * Writes a command's closing line to a descriptor, and keeps audio off a terminal.
 */
#include "client/stdout_line.h"

#include <unistd.h>

#include <string>

#include "core/write_all.h"

#include "core/text.h"

namespace auralith {

Status write_result_line(std::string_view line, int fd) {
  std::string text = escape_for_terminal(line, fd);
  // Added after escaping, so the newline stays a real line end.
  text += '\n';
  if (auto w = write_all(fd, text); !w.ok()) {
    return fail(AppError::from_errno(w.error()).context("failed to write to standard output"));
  }
  return {};
}

Status refuse_audio_on_terminal() {
  // Pipes, files and a closed descriptor all pass; only a terminal yields 1.
  if (::isatty(STDOUT_FILENO) != 1) return {};
  return fail(
      AppError("standard output is a terminal: redirect it (-o - > FILE, or a pipe) or "
               "name a file with -o"));
}

}  // namespace auralith
