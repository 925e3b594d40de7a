#include "tui/fd_backend.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace auralith::tui {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<Size> FdBackend::size() {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return fail(AppError::from_errno(errno));
  return Size{ws.ws_col, ws.ws_row};
}

Status FdBackend::write(std::string_view bytes) {
  pending_.append(bytes);
  return {};
}

Status FdBackend::flush() {
  std::string out;
  out.swap(pending_);
  return write_all(fd_, out);
}

}  // namespace auralith::tui
