#pragma once
// RingPrefault: the "ring-prefault" thread that keeps the stretch of a ring's
// storage just ahead of the write position mapped writable, so that a push
// finds its pages ready and takes no page fault. The faults it moves off the
// capture thread are the slow ones: the kernel zeroing (for huge pages, often
// compacting memory first) a page touched for the first time, and in a ring
// file the write fault on a page that writeback has cleaned and
// write-protected again, which runs the file system's page_mkwrite (extent
// conversion, journal) before the store may go on. MADV_POPULATE_WRITE takes
// such a fault exactly as a write would, without storing anything, so readers
// of the old samples there see nothing change; the thread then writes each
// page's first byte back into it with an atomic read-modify-write, since in
// a virtual machine that shadows page tables the first store through the
// mapping still costs its maker a trip to the host.
//
// The push only publishes its write position in an atomic (one plain store:
// no system call, no lock); this thread reads it every tick and populates the
// window from there, wrapping at the ring's end. What a round does depends
// on what may clean the storage's pages (Writeback):
//  - anonymous memory stays writable once populated, so a round adds only
//    what the window gained since the last one (the whole window at the
//    first round and after a poke), and rounds can be rare: each costs a
//    wake-up and a system call, so the caller gives a window that reaches
//    well past where the pushes will be at the next tick;
//  - a ring file's pages can be cleaned and write-protected again by
//    writeback: the ring's flush cleans the page the pushes are in and the
//    header page, and writeback the kernel starts on its own (dirty pages
//    expiring, memory pressure, a sync(1)) any page, those ahead of the
//    pushes too: every round populates the whole window, the caller ticks
//    often, and each flush pokes the thread at its end.
// Besides the window, every round keeps fixed pages writable: a ring file's
// header page, where each push stores its counters. A kernel without
// MADV_POPULATE_WRITE (before 5.14) turns the prefault off; pushes then fault
// as they would without it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/mutex.h"
#include "core/worker.h"

namespace auralith {

// A byte range of a ring's storage, from a page boundary.
struct PrefaultSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const PrefaultSpan&) const = default;
};

// The ranges that cover `window` bytes from byte `position` of a ring of
// `size` bytes (the window capped at the ring), the first one starting at the
// page that holds `position`; the second is empty unless the window wraps
// past the end, when it starts at 0.
std::array<PrefaultSpan, 2> prefault_spans(uint64_t position, uint64_t window, uint64_t size,
                                           uint64_t page_size);

class RingPrefault {
 public:
  // What may clean the storage's pages once populated (see above).
  enum class Writeback {
    kNone,   // anonymous memory: a round adds what the window gained
    kCleans  // a file's shared mapping: every round is the whole window
  };

  // Starts the thread over `storage` (page-aligned, and it must outlive this
  // object), `window_samples` ahead every `interval`, the first round at once
  // from sample index `head`. Every round also populates `pinned` (empty, or
  // page-aligned and outliving this object).
  RingPrefault(std::span<uint8_t> storage, Writeback writeback, size_t sample_bytes, uint64_t head,
               uint64_t window_samples, std::chrono::milliseconds interval,
               std::span<uint8_t> pinned = {});
  ~RingPrefault();  // wakes the thread, lets a round in progress finish, joins
  RingPrefault(const RingPrefault&) = delete;
  RingPrefault& operator=(const RingPrefault&) = delete;

  // Called by the push with the index its next sample goes to.
  void note_head(uint64_t head) { head_.store(head, std::memory_order_relaxed); }

  // Runs a round now instead of at the next tick; from any thread.
  void poke();

  // Rounds completed; and whether madvise failed and turned the prefault off.
  uint64_t rounds() const { return rounds_.load(std::memory_order_relaxed); }
  bool turned_off() const { return turned_off_.load(std::memory_order_relaxed); }

 private:
  void run(std::chrono::milliseconds interval);
  // One round: the whole window, or what it gained since the last round.
  bool populate_ahead(bool whole);

  const std::span<uint8_t> storage_;
  const std::span<uint8_t> pinned_;
  const Writeback writeback_;
  const size_t sample_bytes_;
  const uint64_t window_bytes_;
  // Relaxed: the value only steers which pages get prefaulted, and any value
  // the push stored is a valid index; no other memory is published with it.
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> rounds_{0};
  std::atomic<bool> turned_off_{false};
  // Where the stretch the last round left populated ends (a byte offset of
  // the storage); none before the first round, after a failed one, and when
  // the window is half the ring or more. Only the thread's rounds touch it.
  std::optional<uint64_t> ready_end_;
  Mutex mutex_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool poked_ GUARDED_BY(mutex_) = false;
  Worker thread_;  // last: started once everything it reads is set
};

}  // namespace auralith
