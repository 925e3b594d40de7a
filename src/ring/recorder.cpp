#include "ring/recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

namespace {

// Largest |x| with NaN skipped. `m > peak ? m : peak` keeps the running peak
// when m is NaN, which is exactly what a vector max instruction does with a
// NaN in its first operand, so the scan vectorises without changing the rule.
// Sixteen independent running peaks keep several vector max operations in
// flight (one chain would wait on each max's latency); they start at 0 and
// never take a NaN, so combining them at the end is a plain max.
float float_peak(const float* p, size_t n) {
  constexpr size_t kLanes = 16;
  float acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
#pragma omp simd
    for (size_t j = 0; j < kLanes; ++j) {
      const float m = std::fabs(p[i + j]);
      acc[j] = m > acc[j] ? m : acc[j];
    }
  }
  float peak = 0.0f;
  for (; i < n; ++i) {
    const float m = std::fabs(p[i]);
    peak = m > peak ? m : peak;
  }
  for (float a : acc) peak = a > peak ? a : peak;
  return peak;
}

// Largest |v| over 16-bit values seen as signed (u16 after flipping its top
// bit, which is s - 32768). Min and max in 16 bits vectorise on every x86-64;
// the magnitude of the extreme is then the same division the table uses,
// which is monotonic in |v|.
float int16_peak(const int16_t* p, size_t n, bool flip) {
  int16_t lo = 0;
  int16_t hi = 0;
  const uint16_t mask = flip ? 0x8000u : 0u;
#pragma omp simd reduction(min : lo) reduction(max : hi)
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(p[i]) ^ mask);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  const int32_t top = std::max(-static_cast<int32_t>(lo), static_cast<int32_t>(hi));
  return std::fabs(static_cast<float>(top) / 32767.0f);
}

}  // namespace

template <RingSampleType S>
float block_peak(std::span<const S> block) {
  if constexpr (std::is_same_v<S, float>) {
    return float_peak(block.data(), block.size());
  } else if constexpr (std::is_same_v<S, int16_t> || std::is_same_v<S, uint16_t>) {
    return int16_peak(reinterpret_cast<const int16_t*>(block.data()), block.size(),
                      std::is_same_v<S, uint16_t>);
  } else {
    static_assert(kUnhandledSampleType<S>);
  }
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
  if (file_counters_ != nullptr) RingFileCounterWriter(file_counters_).begin_push(total_written_, n);
  peak_level_ = block_peak(block);
  if (peak_level_ > peak_bound_) peak_bound_ = peak_level_;
  summary_.note(total_written_, block);
  S* ring = storage_.data();
  if (n >= capacity) {
    std::memcpy(ring, block.data() + (n - capacity), capacity * sizeof(S));
    head_ = 0;
    len_ = capacity;
  } else {
    uint64_t k = std::min(n, capacity - head_);
    std::memcpy(ring + head_, block.data(), k * sizeof(S));
    if (n > k) std::memcpy(ring, block.data() + k, (n - k) * sizeof(S));
    head_ = (head_ + n) % capacity;
    len_ = std::min(len_ + n, capacity);
  }
  if (__builtin_add_overflow(total_written_, n, &total_written_)) {
    total_written_ = std::numeric_limits<uint64_t>::max();
  }
  if (file_counters_ != nullptr) {
    RingFileCounterWriter(file_counters_).commit(head_, len_, total_written_);
  }
}

template <RingSampleType S>
Result<Recorder<S>> unwrap_recorder(SharedRecorderPtr<S> shared) {
  auto guard = shared->lock();
  if (guard.poisoned()) return fail(AppError("recorder mutex was poisoned"));
  if (shared.use_count() == 1) return std::move(*guard);
  return Recorder<S>(*guard);
}

#define AURALITH_INSTANTIATE(S)                        \
  template class RingStorage<S>;                       \
  template class Recorder<S>;                          \
  template float block_peak<S>(std::span<const S>);    \
  template Result<Recorder<S>> unwrap_recorder(SharedRecorderPtr<S>);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
