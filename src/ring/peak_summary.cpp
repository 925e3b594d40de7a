#include "ring/peak_summary.h"

#include <algorithm>
#include <limits>

namespace auralith {

template <RingSampleType S>
SampleRange<S> SampleRange<S>::empty() {
  if constexpr (std::is_floating_point_v<S>) {
    return {std::numeric_limits<S>::infinity(), -std::numeric_limits<S>::infinity()};
  } else {
    return {std::numeric_limits<S>::max(), std::numeric_limits<S>::min()};
  }
}

namespace {

// The extremes are taken of the signed form (silence at zero, the same
// order): x86-64's baseline vectors have a signed but no unsigned 16-bit
// min and max, so an unsigned stream scanned as is would not vectorise.
// `v < lo ? v : lo` keeps lo when v is NaN, the rule of a vector min, so the
// scan vectorises and skips NaN at once. With `dst` set, each sample is also
// stored there on the way.
template <RingSampleType S, bool kCopy>
SampleRange<S> scan(S* __restrict dst, const S* __restrict src, size_t n) {
  using T = SampleTraits<S>;
  using V = typename T::Signed;
  V lo;
  V hi;
  if constexpr (std::is_floating_point_v<V>) {
    lo = std::numeric_limits<V>::infinity();
    hi = -std::numeric_limits<V>::infinity();
  } else {
    lo = std::numeric_limits<V>::max();
    hi = std::numeric_limits<V>::min();
  }
#pragma omp simd reduction(min : lo) reduction(max : hi)
  for (size_t i = 0; i < n; ++i) {
    const S s = src[i];
    if constexpr (kCopy) dst[i] = s;
    const V v = T::to_signed(s);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  return {T::from_signed(lo), T::from_signed(hi)};
}

}  // namespace

template <RingSampleType S>
SampleRange<S> sample_range(std::span<const S> samples) {
  return scan<S, false>(nullptr, samples.data(), samples.size());
}

template <RingSampleType S>
SampleRange<S> copy_with_range(S* dst, std::span<const S> src) {
  return scan<S, true>(dst, src.data(), src.size());
}

template <RingSampleType S>
PeakSummary<S>::PeakSummary(uint64_t capacity)
    : entries_(static_cast<size_t>(capacity / kPeakBlock + 2), SampleRange<S>::empty()) {}

template <RingSampleType S>
void PeakSummary<S>::note(uint64_t position, std::span<const S> block) {
  // Only the newest samples can still be held; a push longer than the ring
  // leaves its first block incomplete, and readers never use a block that
  // begins before the oldest sample held.
  const uint64_t keep = entries_.size() * kPeakBlock;
  if (block.size() > keep) {
    position += block.size() - keep;
    block = block.last(keep);
  }
  uint64_t p = position;
  size_t i = 0;
  while (i < block.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(room_in_block(p), block.size() - i));
    note_range(p, n, sample_range(block.subspan(i, n)));
    p += n;
    i += n;
  }
}

template <RingSampleType S>
SampleRange<S> PeakSummary<S>::blocks(uint64_t first, uint64_t count) const {
  SampleRange<S> r = SampleRange<S>::empty();
  S lo = r.lo;
  S hi = r.hi;
  // One division for the whole run, then at most two contiguous stretches
  // of the table: an overview reads hundreds of thousands of entries.
  size_t at = static_cast<size_t>(first % entries_.size());
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, entries_.size() - at));
    const SampleRange<S>* e = entries_.data() + at;
#pragma omp simd reduction(min : lo) reduction(max : hi)
    for (size_t i = 0; i < n; ++i) {
      lo = e[i].lo < lo ? e[i].lo : lo;
      hi = e[i].hi > hi ? e[i].hi : hi;
    }
    count -= n;
    at = 0;
  }
  return {lo, hi};
}

#define AURALITH_INSTANTIATE(S)                                \
  template struct SampleRange<S>;                              \
  template class PeakSummary<S>;                               \
  template SampleRange<S> sample_range<S>(std::span<const S>); \
  template SampleRange<S> copy_with_range<S>(S*, std::span<const S>);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
