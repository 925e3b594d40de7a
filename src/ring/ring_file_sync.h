#pragma once
// RingFileSync: the "ring-sync" thread that asks the kernel, every interval,
// to write the ring file's dirty pages to disk and wait for them. The capture
// thread only stores into the page cache, which survives the process but not
// the machine; this bounds what a power cut can cost to about one interval.
// The capture thread never waits for it: the flush runs on this thread alone.
//
// A flush leaves the pages it writes clean and write-protected, so the next
// store to each takes a fault. Flushing the whole file (fdatasync) also
// writes the pages the prefault thread made writable ahead of the pushes,
// whose bytes are already on disk: the pushes then race the `after_flush`
// hook (the prefault thread's poke) that makes them writable again, and
// fault where they win. A ring's flush (RingSyncRange) writes instead only
// the samples written since the last flush, then the header page, so the
// counters reach the disk after the samples they count and the pages ahead
// of the pushes stay writable. The hook still runs after each flush,
// for the page the pushes were in when it ended and the header page.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/mutex.h"
#include "core/result.h"
#include "core/worker.h"

namespace auralith {

// What a ring's flush writes, in the ring file's shared mappings (which
// must outlive the thread): the samples, `capacity` of
// `sample_bytes` each, written since the ring's write position was `head`
// and its count of samples written `written` (where the thread starts; the
// pushes report theirs with note_written), then the header page.
struct RingSyncRange {
  std::span<uint8_t> header;
  std::span<uint8_t> samples;
  size_t sample_bytes = 0;
  uint64_t head = 0;
  uint64_t written = 0;
};

class RingFileSync {
 public:
  // Starts the thread on its own duplicate of `fd`, so it does not depend on
  // the lifetime of the file's other owners. `after_flush`, if set, runs on
  // the thread after every flush, until stop() returns. Each flush syncs the
  // whole file.
  static Result<RingFileSync> start(int fd, std::chrono::milliseconds interval,
                                    std::function<void()> after_flush = {});
  // The same, each flush syncing `range` of a ring's mappings of `fd`.
  static Result<RingFileSync> start(int fd, std::chrono::milliseconds interval, RingSyncRange range,
                                    std::function<void()> after_flush = {});

  // Called by the push once its samples are in place, with the index its
  // next sample goes to and the count of samples written so far: a flush
  // that starts after it puts them on disk. Two atomic stores; nothing when
  // the thread is not running.
  void note_written(uint64_t head, uint64_t written) {
    if (!state_) return;
    // The head first: a flush that loads the count, then the head, sees a
    // head at least as new as the count, so its range reaches past every
    // sample counted (see flush).
    state_->head.store(head, std::memory_order_relaxed);
    state_->written.store(written, std::memory_order_release);
  }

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
    // Its head and count: where the last flush got to.
    std::optional<RingSyncRange> range;
    // Stored by the push, read by the thread's flushes.
    std::atomic<uint64_t> head{0};
    std::atomic<uint64_t> written{0};
  };
  static Result<RingFileSync> start(int fd, std::chrono::milliseconds interval,
                                    std::optional<RingSyncRange> range,
                                    std::function<void()> after_flush);
  static void run(State& state, int fd, std::chrono::milliseconds interval);
  // One flush: the whole file, or what the ring gained, then its header.
  static bool flush(State& state, int fd);
  // The samples pushed since `range` was last brought up to date.
  static bool sync_samples(State& state, RingSyncRange& range);

  // Declared before the thread that uses them: they outlive it.
  std::unique_ptr<State> state_;
  int fd_ = -1;
  Worker thread_;
};

}  // namespace auralith
