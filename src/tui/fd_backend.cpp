/*
 * Queues output until flush, and asks the kernel for the size afresh on every call.
 */
#include "tui/fd_backend.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "core/write_all.h"

namespace auralith::tui {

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
  // Swapped out before the write, so the bytes of a failed flush are dropped rather than sent
  // again later.
  out.swap(pending_);
  if (auto w = write_all(fd_, out); !w.ok()) return fail(AppError::from_errno(w.error()));
  return {};
}

}  // namespace auralith::tui
