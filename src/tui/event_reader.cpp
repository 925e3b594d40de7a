#include "tui/event_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace auralith::tui {

namespace {

// The rest of an escape sequence arrives right behind its Esc; a key press
// of Esc is followed by silence much longer than this.
constexpr std::chrono::milliseconds kSequenceWait{20};

int to_poll_ms(std::chrono::nanoseconds t) {
  if (t.count() <= 0) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

}  // namespace

Result<bool> EventReader::fill(std::chrono::nanoseconds timeout) {
  if (closed_) {
    ::poll(nullptr, 0, to_poll_ms(timeout));
    return false;
  }
  pollfd pfd{fd_, POLLIN, 0};
  int n = ::poll(&pfd, 1, to_poll_ms(timeout));
  if (n < 0) {
    if (errno == EINTR) return false;
    return fail(AppError::from_errno(errno));
  }
  if (n == 0) return false;
  if (pfd.revents & POLLNVAL) return fail(AppError::from_errno(EBADF));
  char buf[1024];
  ssize_t got = ::read(fd_, buf, sizeof buf);
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) return false;
    if (errno != EIO) return fail(AppError::from_errno(errno));
    got = 0;  // a hung-up terminal reads as EIO
  }
  if (got == 0) {
    // No more input will come; keep running without it rather than spin.
    closed_ = true;
    return false;
  }
  parser_.feed(std::string_view(buf, static_cast<size_t>(got)));
  return true;
}

Result<bool> EventReader::poll(std::chrono::nanoseconds timeout) {
  if (ready_) return true;
  if (!(ready_ = parser_.next(false))) {
    auto got = fill(timeout);
    if (!got.ok()) return fail(std::move(got).error());
    while (!(ready_ = parser_.next(false)) && parser_.waiting_for_more()) {
      auto more = fill(kSequenceWait);
      if (!more.ok()) return fail(std::move(more).error());
      if (!*more) ready_ = parser_.next(true);
      if (ready_ || !*more) break;
    }
  }
  return ready_.has_value();
}

Result<Event> EventReader::read() {
  while (true) {
    auto ready = poll(std::chrono::seconds(1));
    if (!ready.ok()) return fail(std::move(ready).error());
    if (*ready) {
      Event e = *ready_;
      ready_.reset();
      return e;
    }
  }
}

}  // namespace auralith::tui
