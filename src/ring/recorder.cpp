#include "ring/recorder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

namespace auralith {

Result<RingSizing> size_ring(float ring_minutes, uint32_t sample_rate, uint16_t channels,
                             uint64_t bytes_per_sample) {
  double frames_f = std::ceil(static_cast<double>(ring_minutes) * sample_rate * 60.0);
  uint64_t frames;
  if (std::isnan(frames_f) || frames_f < 0.0) {
    frames = 0;
  } else if (frames_f >= 18446744073709551616.0) {
    frames = std::numeric_limits<uint64_t>::max();
  } else {
    frames = static_cast<uint64_t>(frames_f);
  }
  uint64_t capacity;
  if (__builtin_mul_overflow(frames, static_cast<uint64_t>(channels), &capacity)) {
    return fail(AppError("ring capacity overflow"));
  }
  if (capacity == 0) return fail(AppError("ring capacity resolved to zero samples"));
  uint64_t bytes;
  if (__builtin_mul_overflow(capacity, bytes_per_sample, &bytes)) {
    return fail(AppError("ring memory size overflow"));
  }
  return RingSizing{capacity, bytes};
}

namespace {

size_t storage_bytes(uint64_t capacity, size_t sample_size) {
  if (capacity > std::numeric_limits<size_t>::max() / sample_size) std::abort();
  return static_cast<size_t>(capacity) * sample_size;
}

}  // namespace

// A zero-filled buffer already holds all-zero silence, so a ring of such a
// type costs nothing at start-up.
template <RingSampleType S>
RingStorage<S>::RingStorage(uint64_t capacity) : bytes_(storage_bytes(capacity, sizeof(S))) {
  if constexpr (SampleTraits<S>::silence != S{}) {
    std::fill_n(data(), capacity, SampleTraits<S>::silence);
  }
}

template <RingSampleType S>
RingStorage<S>::RingStorage(ByteBuffer mapped) : bytes_(std::move(mapped)) {
  if constexpr (SampleTraits<S>::silence != S{}) {
    std::fill_n(data(), size(), SampleTraits<S>::silence);
  }
}

template <RingSampleType S>
RingStorage<S>::RingStorage(const RingStorage& other) : bytes_(other.bytes_.size()) {
  if (!other.bytes_.span().empty()) {
    std::memcpy(bytes_.data(), other.bytes_.data(), other.bytes_.size());
  }
}

template <RingSampleType S>
float block_peak(std::span<const S> block) {
  return range_level(sample_range(block));
}

template <RingSampleType S>
Recorder<S>::Recorder(uint64_t capacity) : storage_(capacity), summary_(capacity) {}

template <RingSampleType S>
Recorder<S>::Recorder(std::shared_ptr<RingFile> file)
    : storage_(file->take_samples()),
      summary_(storage_.size()),
      file_(std::move(file)),
      file_counters_(file_->live()) {}

template <RingSampleType S>
Recorder<S>::Recorder(const Recorder& other)
    : storage_(other.storage_),
      summary_(other.summary_),
      head_(other.head_),
      len_(other.len_),
      total_written_(other.total_written_),
      peak_level_(other.peak_level_),
      peak_bound_(other.peak_bound_) {}

template <RingSampleType S>
void Recorder<S>::push_slice(std::span<const S> block) {
  const uint64_t capacity = storage_.size();
  const uint64_t n = block.size();
  if (capacity == 0 || n == 0) return;
  // A ring file learns of the push before its samples land, so that a
  // process killed half way leaves a file that says which stored samples
  // may have been overwritten (plain stores only: no system call here).
  if (file_counters_ != nullptr) RingFileCounterWriter(file_counters_).begin_push(n);
  // One pass: each sample is copied into the ring while its block's range
  // in the overview is taken, and the push's peak is the level of those
  // ranges together. Pieces end where a block of the overview ends or where
  // the ring wraps.
  const S* src = block.data();
  uint64_t count = n;
  uint64_t position = total_written_;
  SampleRange<S> range = SampleRange<S>::empty();
  if (n >= capacity) {
    // Only the newest `capacity` samples stay, from the ring's start; the
    // rest count for the peak.
    const uint64_t dropped = n - capacity;
    range = sample_range(block.first(dropped));
    src += dropped;
    count = capacity;
    position += dropped;
    head_ = 0;
  }
  S* ring = storage_.data();
  uint64_t head = head_;
  while (count > 0) {
    const uint64_t piece =
        std::min({count, PeakSummary<S>::room_in_block(position), capacity - head});
    const SampleRange<S> part =
        copy_with_range(ring + head, std::span<const S>(src, static_cast<size_t>(piece)));
    summary_.note_range(position, piece, part);
    range.merge(part);
    src += piece;
    count -= piece;
    position += piece;
    head = head + piece == capacity ? 0 : head + piece;
  }
  head_ = head;
  len_ = std::min(len_ + n, capacity);
  peak_level_ = range_level(range);
  if (peak_level_ > peak_bound_) peak_bound_ = peak_level_;
  if (__builtin_add_overflow(total_written_, n, &total_written_)) {
    total_written_ = std::numeric_limits<uint64_t>::max();
  }
  if (file_counters_ != nullptr) {
    // The sync thread learns of the samples before the counters that count
    // them are stored: a flush that finds those counters in the header it
    // wrote then syncs the samples too (see RingFileSync::flush).
    sync_.note_written(head_, total_written_);
    std::atomic_thread_fence(std::memory_order_release);
    RingFileCounterWriter(file_counters_).commit(head_, len_, total_written_);
  }
  if (prefault_ != nullptr) prefault_->note_head(head_);
}

template <RingSampleType S>
RingPrefault* Recorder<S>::prefault_ahead(uint64_t window_samples,
                                          std::chrono::milliseconds interval) {
  if (prefault_ != nullptr || !storage_.mapped()) return prefault_.get();
  const std::span<uint8_t> header = file_ ? file_->header_page() : std::span<uint8_t>();
  const auto writeback = file_ ? RingPrefault::Writeback::kCleans : RingPrefault::Writeback::kNone;
  prefault_ = std::make_unique<RingPrefault>(storage_.bytes(), writeback, sizeof(S), head_,
                                             window_samples, interval, header);
  return prefault_.get();
}

template <RingSampleType S>
Status Recorder<S>::sync_file(std::chrono::milliseconds interval) {
  if (!file_ || sync_.running()) return {};
  std::function<void()> after_flush;
  if (RingPrefault* prefault = prefault_.get()) after_flush = [prefault] { prefault->poke(); };
  const RingSyncRange range{file_->header_page(), storage_.bytes(), sizeof(S), head_,
                            total_written_};
  Result<RingFileSync> started =
      RingFileSync::start(file_->fd(), interval, range, std::move(after_flush));
  if (!started) return fail(std::move(started).error());
  sync_ = std::move(*started);
  return {};
}

template <RingSampleType S>
Result<Recorder<S>> unwrap_recorder(SharedRecorderPtr<S> shared) {
  auto guard = shared->lock();
  if (guard.poisoned()) return fail(AppError("recorder mutex was poisoned"));
  if (shared.use_count() == 1) return std::move(*guard);
  return Recorder<S>(*guard);
}

template <RingSampleType S>
Status start_ring_upkeep(SharedRecorder<S>& ring, uint64_t window_samples,
                         std::chrono::milliseconds prefault_interval,
                         std::chrono::milliseconds sync_interval) {
  auto guard = ring.lock();
  // The prefault thread first, so that the sync thread's flushes poke it.
  guard->prefault_ahead(window_samples, prefault_interval);
  return guard->sync_file(sync_interval);
}

template <RingSampleType S>
void stop_ring_upkeep(SharedRecorder<S>& ring) {
  // Poisoned or not, the threads must end before the storage they work on.
  ring.lock()->stop_upkeep();
}

template <RingSampleType S>
Result<RingCounters> copy_ring_counters(SharedRecorder<S>& ring) {
  auto guard = ring.lock();
  if (guard.poisoned()) return fail(AppError("recorder mutex was poisoned"));
  return guard->counters();
}

#define AURALITH_INSTANTIATE(S)                                                                 \
  template class RingStorage<S>;                                                                \
  template class Recorder<S>;                                                                   \
  template float block_peak<S>(std::span<const S>);                                             \
  template Result<Recorder<S>> unwrap_recorder(SharedRecorderPtr<S>);                           \
  template Status start_ring_upkeep<S>(SharedRecorder<S>&, uint64_t, std::chrono::milliseconds, \
                                       std::chrono::milliseconds);                              \
  template void stop_ring_upkeep<S>(SharedRecorder<S>&);                                        \
  template Result<RingCounters> copy_ring_counters<S>(SharedRecorder<S>&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
