#include "ring/recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/mman.h>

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

template <RingSampleType S>
RingStorage<S>::RingStorage(uint64_t capacity) : size_(capacity) {
  if (capacity > std::numeric_limits<size_t>::max() / sizeof(S)) std::abort();
  size_t bytes = static_cast<size_t>(capacity) * sizeof(S);
  // Anonymous mappings are zero pages until touched: a ring whose silence is
  // all-zero bits costs nothing at start-up.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  ::madvise(p, bytes, MADV_HUGEPAGE);
  data_ = static_cast<S*>(p);
  if constexpr (SampleTraits<S>::silence != S{}) {
    std::fill_n(data_, capacity, SampleTraits<S>::silence);
  }
}

template <RingSampleType S>
RingStorage<S>::~RingStorage() {
  release();
}

template <RingSampleType S>
void RingStorage<S>::release() {
  if (data_ != nullptr) ::munmap(data_, static_cast<size_t>(size_) * sizeof(S));
  data_ = nullptr;
  size_ = 0;
}

template <RingSampleType S>
RingStorage<S>::RingStorage(const RingStorage& other) : size_(other.size_) {
  size_t bytes = static_cast<size_t>(size_) * sizeof(S);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  data_ = static_cast<S*>(p);
  std::memcpy(data_, other.data_, bytes);
}

template <RingSampleType S>
RingStorage<S>::RingStorage(RingStorage&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

template <RingSampleType S>
RingStorage<S>& RingStorage<S>::operator=(RingStorage&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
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
Recorder<S>::Recorder(uint64_t capacity) : storage_(capacity) {}

template <RingSampleType S>
void Recorder<S>::push_slice(std::span<const S> block) {
  const uint64_t capacity = storage_.size();
  const uint64_t n = block.size();
  if (capacity == 0 || n == 0) return;
  peak_level_ = block_peak(block);
  if (peak_level_ > peak_bound_) peak_bound_ = peak_level_;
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
