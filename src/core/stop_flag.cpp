#include "core/stop_flag.h"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace auralith {

namespace {

using std::chrono::nanoseconds;

// The word is private to this process: the private futex operations skip the
// kernel's lookup of a shared mapping.
long futex(const std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
  // The atomic's storage is the 32-bit word itself (lock-free, no padding).
  return ::syscall(SYS_futex, &word, op, value, timeout, nullptr, 0);
}

// Adds one to an eventfd's counter: it is readable from then on. The
// descriptor is non-blocking, and a counter that could overflow is out of
// reach (one per store).
void signal_descriptor(int fd) noexcept {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

StopFlag::~StopFlag() {
  if (const int fd = descriptor_.load(); fd >= 0) ::close(fd);
}

void StopFlag::store(bool stopped, std::memory_order order) noexcept {
  value_.store(stopped ? 1 : 0, order);
  if (!stopped) return;
  const int saved_errno = errno;
  (void)futex(value_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  // Loaded after the value is stored: a descriptor made after this load
  // finds the value set and signals itself (see descriptor()).
  if (const int fd = descriptor_.load(); fd >= 0) signal_descriptor(fd);
  errno = saved_errno;
}

Result<int> StopFlag::descriptor() const {
  int fd = descriptor_.load();
  if (fd >= 0) return fd;
  const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) {
    return fail(AppError::from_errno(errno).context("failed to make the stop flag's descriptor"));
  }
  if (!descriptor_.compare_exchange_strong(fd, made)) {
    ::close(made);  // another caller's went in first; `fd` is it
    return fd;
  }
  // A store that loaded the descriptor before it was published wrote to
  // nothing; its value is visible here (both sides are sequentially
  // consistent), so the signal is not lost. Signalled twice is still
  // readable.
  if (load()) signal_descriptor(made);
  return made;
}

bool StopFlag::wait_for(nanoseconds timeout) const noexcept {
  const auto start = std::chrono::steady_clock::now();
  while (!load()) {
    const nanoseconds left = timeout - (std::chrono::steady_clock::now() - start);
    if (left <= nanoseconds::zero()) return false;
    const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                      static_cast<long>(left.count() % 1'000'000'000)};
    // Sleeps only while the word still reads 0: a store between the load
    // above and this call makes it return at once (EAGAIN). Early returns
    // (EINTR, a wake from another store) go round the loop.
    (void)futex(value_, FUTEX_WAIT_PRIVATE, 0, &ts);
  }
  return true;
}

}  // namespace auralith
