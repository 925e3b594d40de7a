#pragma once
// RingFileSync: the "ring-sync" thread that asks the kernel, every interval,
// to write the ring file's dirty pages to disk and wait for them. The capture
// thread only stores into the page cache, which survives the process but not
// the machine; this bounds what a power cut can cost to about one interval.
// The capture thread never waits for it: the flush runs on this thread alone.
// A flush leaves every page of the mapping clean and write-protected, so the
// next store to each takes a fault; the `after_flush` hook (the prefault
// thread's poke) gets those pages ahead of the pushes made writable again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/mutex.h"
#include "core/result.h"
#include "core/worker.h"

namespace auralith {

class RingFileSync {
 public:
  // Starts the thread on its own duplicate of `fd`, so it does not depend on
  // the lifetime of the file's other owners. `after_flush`, if set, runs on
  // the thread after every flush, until stop() returns.
  static Result<RingFileSync> start(int fd, std::chrono::milliseconds interval,
                                    std::function<void()> after_flush = {});

  RingFileSync() = default;
  ~RingFileSync();  // stop()
  RingFileSync(RingFileSync&& other) noexcept;
  RingFileSync& operator=(RingFileSync&& other) noexcept;
  RingFileSync(const RingFileSync&) = delete;
  RingFileSync& operator=(const RingFileSync&) = delete;

  // Wakes the thread, lets a flush in progress finish, and joins it.
  void stop();
  bool running() const { return thread_.joinable(); }

  // Completed flushes and failed ones so far.
  uint64_t flushes() const;
  uint64_t failures() const;

 private:
  struct State {
    Mutex mutex;
    CondVar wake;
    bool stopping GUARDED_BY(mutex) = false;
    uint64_t flushes GUARDED_BY(mutex) = 0;
    uint64_t failures GUARDED_BY(mutex) = 0;
    // Set before the thread starts, then used by the thread alone.
    std::function<void()> after_flush;
  };
  static void run(State& state, int fd, std::chrono::milliseconds interval);

  // Declared before the thread that uses them: they outlive it.
  std::unique_ptr<State> state_;
  int fd_ = -1;
  Worker thread_;
};

}  // namespace auralith
