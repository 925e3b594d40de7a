#include "ring/ring_prefault.h"

#include <algorithm>
#include <cerrno>

#include <sys/mman.h>
#include <unistd.h>

namespace auralith {

std::array<PrefaultSpan, 2> prefault_spans(uint64_t position, uint64_t window, uint64_t size,
                                           uint64_t page_size) {
  std::array<PrefaultSpan, 2> spans{};
  if (size == 0 || window == 0 || position >= size) return spans;
  window = std::min(window, size);
  const uint64_t start = position - position % page_size;
  const uint64_t end = position + window;  // no overflow: both at most size
  spans[0] = {start, std::min(end, size) - start};
  if (end > size) spans[1] = {0, end - size};
  return spans;
}

namespace {

// Stores the first byte of every page of `range` back into itself with one
// atomic read-modify-write (a `lock or` of 0), so that this thread, not the
// push, is the first to write through each page's mapping. Under a
// hypervisor that shadows the guest's page tables, a page MADV_POPULATE_WRITE
// made writable is not yet writable in the shadow: the first store to it
// leaves the guest for the host, unseen by the guest's fault counters, and
// costs the thread that makes it about as much as a page fault.
// The byte keeps its value whatever runs beside this: a reader of the old
// samples reads what was there, and a push storing into the same byte lands
// either before the read-modify-write (which writes the new value back) or
// after it. Not instrumented for the thread sanitizer, which would take the
// atomic store of a byte's own value racing the push's for a conflict.
__attribute__((no_sanitize("thread"))) void touch_pages(std::span<uint8_t> range, uint64_t page) {
  for (uint64_t at = 0; at < range.size(); at += page) {
    __atomic_fetch_or(range.data() + at, uint8_t{0}, __ATOMIC_RELAXED);
  }
}

}  // namespace

RingPrefault::RingPrefault(std::span<uint8_t> storage, Writeback writeback, size_t sample_bytes,
                           uint64_t head, uint64_t window_samples,
                           std::chrono::milliseconds interval, std::span<uint8_t> pinned)
    : storage_(storage),
      pinned_(pinned),
      writeback_(writeback),
      sample_bytes_(sample_bytes),
      window_bytes_(window_samples > UINT64_MAX / sample_bytes ? UINT64_MAX
                                                               : window_samples * sample_bytes),
      head_(head) {
  Result<Worker> worker = Worker::start(
      "ring-prefault", [this, interval] { run(interval); },
      [this] {
        {
          MutexLock lock(mutex_);
          stopping_ = true;
        }
        wake_.notify_all();
      });
  // Without a thread the pushes simply take their page faults.
  if (worker)
    thread_ = std::move(*worker);
  else
    turned_off_.store(true, std::memory_order_relaxed);
}

RingPrefault::~RingPrefault() = default;  // the worker asks, lets a round finish, joins

void RingPrefault::poke() {
  {
    MutexLock lock(mutex_);
    poked_ = true;
  }
  wake_.notify_all();
}

void RingPrefault::run(std::chrono::milliseconds interval) {
  MutexLock lock(mutex_);
  // The first round runs at once, so the window is ready for the first push.
  // A round may wait on the file system: populate_ahead touches no guarded
  // field, so it runs unlocked, and a poke that comes in during it is kept
  // in `poked_` for a round right after.
  bool whole = true;
  for (;;) {
    whole = whole || poked_ || writeback_ == Writeback::kCleans;
    poked_ = false;
    mutex_.unlock();
    const bool on = populate_ahead(whole);
    mutex_.lock();
    if (!on) return;
    whole = false;
    wake_.wait_for(mutex_, interval, [this]() REQUIRES(mutex_) { return stopping_ || poked_; });
    if (stopping_) return;
  }
}

bool RingPrefault::populate_ahead(bool whole) {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t size = storage_.size();
  const uint64_t position = head_.load(std::memory_order_relaxed) * sample_bytes_;
  // What the window needs beyond the stretch the last rounds left ready; the
  // whole window when asked, when the pushes went past that stretch (or it
  // lies behind them), and when the window is half the ring or more (where
  // the two cannot be told apart).
  uint64_t from = position;
  uint64_t length = window_bytes_;
  if (!whole && ready_end_ && position < size) {
    const uint64_t ahead = (*ready_end_ + size - position) % size;
    if (ahead <= window_bytes_) {
      from = *ready_end_;
      length = window_bytes_ - ahead;
    }
  }
  const auto spans = prefault_spans(from, length, size, page);
  const std::span<uint8_t> ranges[] = {
      pinned_,
      storage_.subspan(spans[0].offset, spans[0].length),
      storage_.subspan(spans[1].offset, spans[1].length),
  };
  for (const std::span<uint8_t> range : ranges) {
    if (range.empty()) continue;
    if (::madvise(range.data(), range.size(), MADV_POPULATE_WRITE) != 0) {
      // Interrupted or short of memory for now: the next round tries again,
      // over the whole window. Anything else (EINVAL: a kernel without it)
      // will not get better.
      ready_end_.reset();
      if (errno == EINTR || errno == EAGAIN) return true;
      turned_off_.store(true, std::memory_order_relaxed);
      return false;
    }
    // Only once the kernel has the pages in place: a store to a page it
    // could not populate (an I/O error, no memory) would kill the process.
    touch_pages(range, page);
  }
  if (position < size && window_bytes_ <= size / 2) ready_end_ = (position + window_bytes_) % size;
  rounds_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace auralith
