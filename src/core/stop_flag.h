#pragma once
// The run's stop flag: set once by whoever ends the run (stop key, deadline,
// interrupt, stream error), never cleared. Shared by reference count.
//
// Besides being read, the flag can be waited for: a thread with nothing to
// do until the next thing it must do (the main loop of a headless run) sleeps
// in wait_for instead of waking now and then to look, and setting the flag
// wakes it at once. Setting it stays async-signal-safe (an atomic store and a
// futex wake), so a signal handler may set it too.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace auralith {

class StopFlag {
 public:
  explicit constexpr StopFlag(bool stopped = false) noexcept : value_(stopped ? 1 : 0) {}
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
    return value_.load(order) != 0;
  }
  // Storing true wakes every thread in wait_for.
  void store(bool stopped, std::memory_order order = std::memory_order_seq_cst) noexcept;

  // Sleeps until the flag is set or `timeout` has passed (a timeout of zero
  // or less only looks); gives the flag's value.
  bool wait_for(std::chrono::nanoseconds timeout) const noexcept;

 private:
  // A futex word: 32 bits, the only width the kernel waits on.
  std::atomic<uint32_t> value_;
  static_assert(std::atomic<uint32_t>::is_always_lock_free);
};

using SharedStopFlag = std::shared_ptr<StopFlag>;

inline SharedStopFlag make_stop_flag() { return std::make_shared<StopFlag>(false); }

}  // namespace auralith
