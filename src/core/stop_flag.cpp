#include "core/stop_flag.h"

#include <linux/futex.h>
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

}  // namespace

void StopFlag::store(bool stopped, std::memory_order order) noexcept {
  value_.store(stopped ? 1 : 0, order);
  if (stopped) (void)futex(value_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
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
