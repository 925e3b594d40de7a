/*
 * The descriptor doubles as the duty to restore: enable gives it to one object, a move hands it
 * on, and disable clears it, so the saved settings are put back at most once.
 */
#include "tui/raw_mode.h"

#include <unistd.h>

#include <cerrno>

namespace auralith::tui {

Result<RawMode> RawMode::enable(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail(AppError::from_errno(errno));
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return fail(AppError::from_errno(errno));
  return RawMode(fd, saved);
}

RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_), saved_(other.saved_) {
  other.fd_ = -1;
}

RawMode::~RawMode() { (void)disable(); }

Status RawMode::disable() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the call, so the destructor does not repeat a failed restore.
  fd_ = -1;
  if (::tcsetattr(fd, TCSAFLUSH, &saved_) != 0) return fail(AppError::from_errno(errno));
  return {};
}

}  // namespace auralith::tui
