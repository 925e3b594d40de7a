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

template <RingSampleType S>
float block_peak(std::span<const S> block) {
  float peak = 0.0f;
  for (S s : block) {
    float m = SampleTraits<S>::magnitude(s);
    if (m > peak) peak = m;  // false for NaN, so NaN is skipped
  }
  return peak;
}

template <RingSampleType S>
Recorder<S>::Recorder(uint64_t capacity) : storage_(capacity) {}

template <RingSampleType S>
void Recorder<S>::push_slice(std::span<const S> block) {
  const uint64_t capacity = storage_.size();
  const uint64_t n = block.size();
  if (capacity == 0 || n == 0) return;
  peak_level_ = block_peak(block);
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

template class RingStorage<float>;
template class RingStorage<int16_t>;
template class RingStorage<uint16_t>;
template class Recorder<float>;
template class Recorder<int16_t>;
template class Recorder<uint16_t>;
template float block_peak<float>(std::span<const float>);
template float block_peak<int16_t>(std::span<const int16_t>);
template float block_peak<uint16_t>(std::span<const uint16_t>);
template Result<Recorder<float>> unwrap_recorder(SharedRecorderPtr<float>);
template Result<Recorder<int16_t>> unwrap_recorder(SharedRecorderPtr<int16_t>);
template Result<Recorder<uint16_t>> unwrap_recorder(SharedRecorderPtr<uint16_t>);

}  // namespace auralith
