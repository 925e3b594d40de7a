#include "client/stdout_line.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace auralith {

Status write_result_line(std::string_view line, int fd) {
  std::string text(line);
  text += '\n';
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::from_errno(errno).context("failed to write to standard output"));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace auralith
