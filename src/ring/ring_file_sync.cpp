#include "ring/ring_file_sync.h"

#include <cerrno>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ring/ring_prefault.h"

namespace auralith {

Result<RingFileSync> RingFileSync::start(int fd, std::chrono::milliseconds interval,
                                         std::function<void()> after_flush) {
  return start(fd, interval, std::nullopt, std::move(after_flush));
}

Result<RingFileSync> RingFileSync::start(int fd, std::chrono::milliseconds interval,
                                         RingSyncRange range, std::function<void()> after_flush) {
  return start(fd, interval, std::optional<RingSyncRange>(range), std::move(after_flush));
}

Result<RingFileSync> RingFileSync::start(int fd, std::chrono::milliseconds interval,
                                         std::optional<RingSyncRange> range,
                                         std::function<void()> after_flush) {
  RingFileSync sync;
  sync.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (sync.fd_ < 0) {
    return fail(AppError::from_errno(errno).context("failed to start the ring file sync thread"));
  }
  sync.state_ = std::make_unique<State>();
  sync.state_->after_flush = std::move(after_flush);
  sync.state_->range = range;
  if (range) {
    sync.state_->head.store(range->head, std::memory_order_relaxed);
    sync.state_->written.store(range->written, std::memory_order_relaxed);
  }
  State& state = *sync.state_;
  Result<Worker> worker = Worker::start(
      "ring-sync", [&state, fd = sync.fd_, interval] { run(state, fd, interval); },
      [&state] {
        {
          MutexLock lock(state.mutex);
          state.stopping = true;
        }
        state.wake.notify_all();
      });
  if (!worker) {
    return fail(std::move(worker).error().context("failed to start the ring file sync thread"));
  }
  sync.thread_ = std::move(*worker);
  return sync;
}

void RingFileSync::run(State& state, int fd, std::chrono::milliseconds interval) {
  MutexLock lock(state.mutex);
  while (!state.wake.wait_for(state.mutex, interval,
                              [&]() REQUIRES(state.mutex) { return state.stopping; })) {
    // The flush can take long on a slow disk, and nothing it does touches
    // the guarded counters: nobody needs the lock meanwhile. The loop holds
    // it again before it reads `stopping` or counts.
    state.mutex.unlock();
    const bool ok = flush(state, fd);
    if (state.after_flush) state.after_flush();
    state.mutex.lock();
    ++(ok ? state.flushes : state.failures);
  }
}

bool RingFileSync::flush(State& state, int fd) {
  if (!state.range) return ::fdatasync(fd) == 0;
  RingSyncRange& range = *state.range;
  // The samples first, then the counters that count them: a cut between the
  // two leaves the counters of the flush before, which count only samples
  // already on disk. A second round takes what the pushes added while the
  // first waited on the disk, so the header, which carries the counters of
  // the moment it is written, counts little the disk has not got.
  for (int round = 0; round < 2; ++round) {
    if (!sync_samples(state, range)) return false;
  }
  return ::msync(range.header.data(), range.header.size(), MS_SYNC) == 0;
}

bool RingFileSync::sync_samples(State& state, RingSyncRange& range) {
  // Every push notes its samples before it stores the counters that count
  // them. A push between the two loads leaves a head newer than the count:
  // the range then reaches further, and the next round counts that push
  // again, which can only make it sync more.
  const uint64_t written = state.written.load(std::memory_order_acquire);
  const uint64_t head = state.head.load(std::memory_order_acquire);
  const uint64_t ring_bytes = range.samples.size();
  const uint64_t capacity = ring_bytes / range.sample_bytes;
  if (written == range.written && head == range.head) return true;
  // A lap or more (or a head back where it was, as after a push of a whole
  // ring): every sample.
  uint64_t from = 0;
  uint64_t length = ring_bytes;
  if (written - range.written < capacity && head != range.head) {
    from = range.head * range.sample_bytes;
    length = (head + capacity - range.head) % capacity * range.sample_bytes;
  }
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  for (const PrefaultSpan& span : prefault_spans(from, length, ring_bytes, page)) {
    if (span.length == 0) continue;
    // msync with MS_SYNC is fdatasync over these bytes alone: their data
    // and whatever the file system needs to find them again.
    if (::msync(range.samples.data() + span.offset, span.length, MS_SYNC) != 0) return false;
  }
  range.head = head;
  range.written = written;
  return true;
}

RingFileSync::RingFileSync(RingFileSync&& other) noexcept
    : state_(std::move(other.state_)),
      fd_(std::exchange(other.fd_, -1)),
      thread_(std::move(other.thread_)) {}

RingFileSync& RingFileSync::operator=(RingFileSync&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    fd_ = std::exchange(other.fd_, -1);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

RingFileSync::~RingFileSync() { stop(); }

void RingFileSync::stop() {
  thread_.stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint64_t RingFileSync::flushes() const {
  if (!state_) return 0;
  MutexLock lock(state_->mutex);
  return state_->flushes;
}

uint64_t RingFileSync::failures() const {
  if (!state_) return 0;
  MutexLock lock(state_->mutex);
  return state_->failures;
}

}  // namespace auralith
