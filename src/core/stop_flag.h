#pragma once
// The run's stop flag: set once by whoever ends the run (stop key, deadline,
// interrupt, stream error), never cleared. Shared by reference count.
//
// Besides being read, the flag can be waited for: a thread with nothing to
// do until the next thing it must do (the main loop of a headless run) sleeps
// in wait_for instead of waking now and then to look, and setting the flag
// wakes it at once. A thread that sleeps in poll or epoll instead (the API's
// io_context) watches the flag's descriptor, which becomes readable when the
// flag is set. Setting it stays async-signal-safe (an atomic store, a futex
// wake and a write to that descriptor), so a signal handler may set it too.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/result.h"

namespace auralith {

class StopFlag {
 public:
  explicit StopFlag(bool stopped = false) noexcept : value_(stopped ? 1 : 0) {}
  ~StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
    return value_.load(order) != 0;
  }
  // Storing true wakes every thread in wait_for and makes the descriptor
  // readable. Keeps errno as it found it, as a signal handler must.
  void store(bool stopped, std::memory_order order = std::memory_order_seq_cst) noexcept;

  // Sleeps until the flag is set or `timeout` has passed (a timeout of zero
  // or less only looks); gives the flag's value.
  bool wait_for(std::chrono::nanoseconds timeout) const noexcept;

  // An eventfd that is readable once the flag is set and stays readable
  // (nobody reads it), for a thread that sleeps until one of its
  // descriptors is ready. Made on the first call and owned by the flag, so
  // it lives as long as anyone can set it; callers that keep it past their
  // own use of the flag take a dup. Made before the store or after, it is
  // readable once the flag is set. Fails when no eventfd can be made.
  Result<int> descriptor() const;

 private:
  // A futex word: 32 bits, the only width the kernel waits on.
  std::atomic<uint32_t> value_;
  // -1 until descriptor() is first called.
  mutable std::atomic<int> descriptor_{-1};
  static_assert(std::atomic<uint32_t>::is_always_lock_free);
};

using SharedStopFlag = std::shared_ptr<StopFlag>;

inline SharedStopFlag make_stop_flag() { return std::make_shared<StopFlag>(false); }

}  // namespace auralith
