#pragma once
// Recorder: the fixed-size rolling ring of native-format samples. The capture
// side appends with push_slice; every other user only reads. It lives in a
// SharedRecorder: one lock plus a poisoned flag, shared by reference count.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include "codec/sample_traits.h"
#include "core/byte_buffer.h"
#include "core/mutex.h"
#include "core/result.h"
#include "ring/peak_summary.h"
#include "ring/ring_file.h"
#include "ring/ring_file_sync.h"
#include "ring/ring_prefault.h"
#include "timeline/mark_store.h"
#include "timeline/ring_counters.h"
#include "timeline/ring_timeline.h"

namespace auralith {

struct RingSizing {
  uint64_t capacity = 0;    // samples
  uint64_t ring_bytes = 0;  // capacity * bytes per sample
};

// Ring size from the minutes option and the stream parameters. Fails with
// "ring capacity overflow", "ring capacity resolved to zero samples" or
// "ring memory size overflow".
Result<RingSizing> size_ring(float ring_minutes, uint32_t sample_rate, uint16_t channels,
                             uint64_t bytes_per_sample);

template <RingSampleType S>
Result<RingSizing> size_ring(float ring_minutes, uint32_t sample_rate, uint16_t channels) {
  return size_ring(ring_minutes, sample_rate, channels, sizeof(S));
}

// Storage of `capacity` samples set to the type's silence value. Memory for
// all-zero silence is committed only as it is written (see ByteBuffer).
template <RingSampleType S>
class RingStorage {
 public:
  explicit RingStorage(uint64_t capacity);
  // Adopts `mapped` (the samples of a new ring file) and sets it to silence.
  explicit RingStorage(ByteBuffer mapped);
  RingStorage(const RingStorage& other);  // deep copy, in anonymous memory
  RingStorage(RingStorage&& other) noexcept = default;
  RingStorage& operator=(const RingStorage&) = delete;
  RingStorage& operator=(RingStorage&& other) noexcept = default;

  S* data() { return reinterpret_cast<S*>(bytes_.data()); }
  const S* data() const { return reinterpret_cast<const S*>(bytes_.data()); }
  uint64_t size() const { return bytes_.size() / sizeof(S); }
  // Page-aligned storage of its own (a ring too small for that is on the heap).
  bool mapped() const { return bytes_.mapped(); }
  std::span<uint8_t> bytes() { return bytes_.span(); }

 private:
  ByteBuffer bytes_;
};

template <RingSampleType S>
class Recorder;

namespace testing {
// Lets tests start near the saturation point of the total.
template <RingSampleType S>
void set_total_written(Recorder<S>& r, uint64_t total);
// Lets tests count untouched storage as recorded, so a ring of several GiB
// can be exported while it is still zero pages that cost no memory.
template <RingSampleType S>
void set_stored(Recorder<S>& r, uint64_t head, uint64_t len);
}  // namespace testing

template <RingSampleType S>
class Recorder {
 public:
  // capacity >= 1 (size_ring guarantees it).
  explicit Recorder(uint64_t capacity);
  // A ring kept in `file`, just recreated for this run: the samples are the
  // file's mapping, and every push also stores the counters into its mapped
  // header, so a process that is killed leaves the ring behind it complete.
  explicit Recorder(std::shared_ptr<RingFile> file);
  // A copy lives in anonymous memory, leaves the file alone and is not
  // prefaulted.
  Recorder(const Recorder& other);
  Recorder(Recorder&& other) noexcept = default;
  Recorder& operator=(const Recorder&) = delete;
  // The upkeep threads are the first members: assigned (the old ones
  // joined) before the storage they worked on is released.
  Recorder& operator=(Recorder&& other) noexcept = default;
  ~Recorder() { stop_upkeep(); }

  // Keeps `window_samples` ahead of the write position populated writable
  // from a thread of its own, ticking every `interval` (see RingPrefault), so
  // that pushes take no page faults; in a ring file the header page as well.
  // Does nothing for a ring small enough to live on the heap, or when
  // already on. Returns the thread (null when off), which lives as long as
  // this recorder or the one it is moved into; a flush pokes it.
  RingPrefault* prefault_ahead(uint64_t window_samples, std::chrono::milliseconds interval);
  // Null unless prefault_ahead started it.
  const RingPrefault* prefault() const { return prefault_.get(); }

  // In a ring file: starts the "ring-sync" thread (see RingFileSync) that
  // flushes the header and the samples the pushes wrote since the last flush
  // every `interval`, each flush poking the prefault thread if prefault_ahead
  // started it before, since a flush cleans the page the pushes are in and
  // the header page.
  // Does nothing for a ring in anonymous memory, or when already on. Fails
  // with "failed to start the ring file sync thread".
  Status sync_file(std::chrono::milliseconds interval);
  // The sync thread (not running unless sync_file started it).
  const RingFileSync& file_sync() const { return sync_; }

  // Stops the upkeep threads: the sync thread first, since it pokes the
  // prefault thread, then the prefault thread, before the storage either
  // works on goes. Once no more pushes come they have nothing left to do.
  void stop_upkeep() {
    sync_.stop();
    prefault_.reset();
  }

  // Appends a block in arrival order; keeps the newest `capacity` samples.
  void push_slice(std::span<const S> block);

  RingCounters counters() const {
    return {storage_.size(), head_, len_, total_written_, peak_level_};
  }

  uint64_t capacity() const { return storage_.size(); }
  uint64_t head() const { return head_; }
  uint64_t len() const { return len_; }
  uint64_t total_written() const { return total_written_; }
  float peak_level() const { return peak_level_; }
  // The largest peak of any push so far: a bound on the magnitude of every
  // stored sample, which lets f32 encoders skip the clamp when it is <= 1.
  float peak_bound() const { return peak_bound_; }
  const S* samples() const { return storage_.data(); }
  // The lowest and highest sample of every block held, by absolute position.
  const PeakSummary<S>& summary() const { return summary_; }
  // The ring file it lives in; null for a ring in anonymous memory.
  const RingFile* file() const { return file_.get(); }

 private:
  friend void testing::set_total_written<S>(Recorder&, uint64_t);
  friend void testing::set_stored<S>(Recorder&, uint64_t, uint64_t);

  // Set and used under the holder's lock like every field here. Their
  // threads take no ring lock: the prefault thread reads only the write
  // position the push publishes in its atomic and touches only the storage's
  // pages, the sync thread only flushes the file, so a round stuck in the
  // file system never holds up a push. They must stop before the storage is
  // released, the sync thread first: see stop_upkeep and the move assignment.
  RingFileSync sync_;
  std::unique_ptr<RingPrefault> prefault_;
  RingStorage<S> storage_;
  PeakSummary<S> summary_;
  // Keeps the file's mappings alive for as long as any holder of the ring;
  // both null for a ring in anonymous memory.
  std::shared_ptr<RingFile> file_;
  RingFileLive* file_counters_ = nullptr;
  uint64_t head_ = 0;
  uint64_t len_ = 0;
  uint64_t total_written_ = 0;
  float peak_level_ = 0.0f;
  float peak_bound_ = 0.0f;
};

template <RingSampleType S>
void testing::set_total_written(Recorder<S>& r, uint64_t total) {
  r.total_written_ = total;
}

template <RingSampleType S>
void testing::set_stored(Recorder<S>& r, uint64_t head, uint64_t len) {
  r.head_ = head;
  r.len_ = len;
}

// Peak magnitude of a block: NaN magnitudes skipped, 0 for an empty block.
template <RingSampleType S>
float block_peak(std::span<const S> block);

template <RingSampleType S>
class SharedRecorder;

namespace testing {
// Marks the holder poisoned, as an abnormal end of a lock holder would, so
// tests can reach the paths that refuse a poisoned ring.
template <RingSampleType S>
void poison(SharedRecorder<S>& ring);
}  // namespace testing

// The shared holder of the Recorder and its timeline. Every access goes
// through lock(); a guard destroyed while an exception unwinds through it
// marks the holder poisoned for good. The timeline sits under the same lock
// as the samples so that a reader sees samples, times and gaps that belong
// together.
template <RingSampleType S>
class SharedRecorder {
 public:
  SharedRecorder(Recorder<S> recorder, RingTimeline timeline)
      : recorder_(std::move(recorder)), timeline_(std::move(timeline)) {
    published_total_.store(recorder_.total_written(), std::memory_order_relaxed);
  }

  // Holds the ring lock for its lifetime. Every guard that exists holds it
  // (a moved-from guard is empty and holds nothing), which its accessors
  // tell the analysis through held(): every use of the ring's fields is
  // checked to come through a guard. The guard itself is not marked as a
  // scoped lock because lock() returns it by value, a hand-over the analysis
  // of our clang cannot follow; its constructor and destructor are the one
  // place that takes and gives back the lock, and are exempt for that.
  class Guard {
   public:
    explicit Guard(SharedRecorder& owner) NO_THREAD_SAFETY_ANALYSIS
        : owner_(&owner),
          exceptions_(std::uncaught_exceptions()) {
      if (!owner.mutex_.try_lock()) {
        owner.waiters_.fetch_add(1, std::memory_order_relaxed);
        owner.mutex_.lock();
        owner.waiters_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    ~Guard() NO_THREAD_SAFETY_ANALYSIS {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;

    bool poisoned() const {
      held();
      return owner_->poisoned_;
    }
    Recorder<S>& operator*() {
      held();
      return owner_->recorder_;
    }
    Recorder<S>* operator->() {
      held();
      return &owner_->recorder_;
    }
    const RingTimeline& timeline() const {
      held();
      return owner_->timeline_;
    }
    // The marks, kept under the same lock as the positions they point at.
    MarkStore& marks() {
      held();
      return owner_->marks_;
    }

    // The capture side's one way in: pushes a block and records its time,
    // or the gap it fills, in the same hold.
    void push_block(std::span<const S> block, const BlockTiming& timing) {
      held();
      Recorder<S>& r = owner_->recorder_;
      const uint64_t position = r.total_written();
      r.push_slice(block);
      owner_->timeline_.note_block(position, block.size(), timing, r.total_written() - r.len());
      owner_->published_total_.store(r.total_written(), std::memory_order_release);
    }

   private:
    // Tells the analysis what holds for every guard that exists.
    void held() const ASSERT_CAPABILITY(owner_->mutex_) {}

    SharedRecorder* owner_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

  // Held by whoever writes the marks' file (ring_marks.h) around taking the
  // snapshot and writing it, so the newest snapshot is the one written
  // last; never taken inside the ring's lock, so capture never waits on it.
  Mutex& marks_file_mutex() { return marks_file_mutex_; }

  // The sample count as of the last push, read without the lock: a reader
  // that follows the head looks here for news before it takes the lock,
  // and the push pays one store for it, whoever reads.
  uint64_t published_total() const { return published_total_.load(std::memory_order_acquire); }

  // Called by a reader between two short holds of a long copy: lets threads
  // already blocked on the lock (the capture side above all) go first, since
  // the mutex itself would often hand it straight back to the reader.
  void yield_to_waiters() const {
    for (int i = 0; i < 1000 && waiters_.load(std::memory_order_relaxed) > 0; ++i) {
      std::this_thread::yield();
    }
  }

 private:
  friend class Guard;
  friend void testing::poison<S>(SharedRecorder<S>& ring);
  // The ring lock. Nothing outside the ring takes it but through lock().
  Mutex mutex_;
  // Orders the writers of the marks' file; taken before the ring lock,
  // never inside it.
  Mutex marks_file_mutex_;
  std::atomic<int> waiters_{0};  // threads blocked in Guard's lock(); no lock needed
  // The total as of the last push, for readers that wait for samples
  // without taking the lock.
  std::atomic<uint64_t> published_total_{0};
  bool poisoned_ GUARDED_BY(mutex_) = false;
  Recorder<S> recorder_ GUARDED_BY(mutex_);
  RingTimeline timeline_ GUARDED_BY(mutex_);
  MarkStore marks_ GUARDED_BY(mutex_);
};

template <RingSampleType S>
void testing::poison(SharedRecorder<S>& ring) {
  MutexLock l(ring.mutex_);
  ring.poisoned_ = true;
}

template <RingSampleType S>
using SharedRecorderPtr = std::shared_ptr<SharedRecorder<S>>;

// `format` times the samples; without it (tests of the ring alone) the
// timeline never knows a time.
template <RingSampleType S>
SharedRecorderPtr<S> make_shared_recorder(uint64_t capacity, const StreamFormat& format = {}) {
  return std::make_shared<SharedRecorder<S>>(Recorder<S>(capacity), RingTimeline(format, capacity));
}

template <RingSampleType S>
SharedRecorderPtr<S> make_shared_recorder(std::shared_ptr<RingFile> file,
                                          const StreamFormat& format = {}) {
  Recorder<S> recorder(std::move(file));
  const uint64_t capacity = recorder.capacity();
  return std::make_shared<SharedRecorder<S>>(std::move(recorder), RingTimeline(format, capacity));
}

// Takes the Recorder back at shutdown: itself when `shared` is the last
// reference, otherwise a copy made under the lock. "recorder mutex was
// poisoned" when the holder is poisoned.
template <RingSampleType S>
Result<Recorder<S>> unwrap_recorder(SharedRecorderPtr<S> shared);

// The ring's upkeep threads, through its holder: a prefault thread keeping
// `window_samples` ahead of the writer ready every `prefault_interval`, and
// in a ring file the sync thread flushing every `sync_interval` (see
// Recorder::prefault_ahead and sync_file). Fails as sync_file does.
template <RingSampleType S>
Status start_ring_upkeep(SharedRecorder<S>& ring, uint64_t window_samples,
                         std::chrono::milliseconds prefault_interval,
                         std::chrono::milliseconds sync_interval);

// Stops them, sync first (see Recorder::stop_upkeep); a poisoned holder's
// threads stop all the same.
template <RingSampleType S>
void stop_ring_upkeep(SharedRecorder<S>& ring);

// Calls `use` with the whole ring under its lock and returns true; a
// poisoned holder (a thread died holding the lock, the ring may be half
// updated) is not visited and gives false. For the one reader that needs the
// ring itself rather than a window of it: the save as an exception unwinds.
template <RingSampleType S, typename Use>
bool visit_whole_ring(SharedRecorder<S>& ring, Use&& use) {
  auto guard = ring.lock();
  if (guard.poisoned()) return false;
  use(static_cast<const Recorder<S>&>(*guard));
  return true;
}

// One copy of the ring's counters; "recorder mutex was poisoned" when the
// holder is poisoned.
template <RingSampleType S>
Result<RingCounters> copy_ring_counters(SharedRecorder<S>& ring);

#define AURALITH_DECLARE_RING_(S)                                                          \
  extern template class RingStorage<S>;                                                    \
  extern template class Recorder<S>;                                                       \
  extern template Status start_ring_upkeep<S>(                                             \
      SharedRecorder<S>&, uint64_t, std::chrono::milliseconds, std::chrono::milliseconds); \
  extern template void stop_ring_upkeep<S>(SharedRecorder<S>&);                            \
  extern template Result<RingCounters> copy_ring_counters<S>(SharedRecorder<S>&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_RING_)
#undef AURALITH_DECLARE_RING_

}  // namespace auralith
