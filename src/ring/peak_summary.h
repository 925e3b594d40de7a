#pragma once
// PeakSummary: the lowest and highest sample of every block of kPeakBlock
// samples the ring holds, kept up to date by the push that writes them. An
// overview of the whole ring then reads one entry per block instead of every
// sample: an hour of 48 kHz stereo is 337 500 entries rather than 345 600 000
// samples. Blocks are numbered by absolute position (block k holds positions
// k * kPeakBlock ..), so an entry never depends on where the ring wrapped.
// Guarded by the ring's lock like the samples it describes.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/sample_traits.h"

namespace auralith {

inline constexpr uint64_t kPeakBlock = 1024;

// Lowest and highest value of a stretch in the ring's own type. A float
// stretch of NaN only has lo > hi; NaN is skipped everywhere.
template <RingSampleType S>
struct SampleRange {
  S lo;
  S hi;

  static SampleRange empty();
  bool is_empty() const { return hi < lo; }
  void merge(const SampleRange& other) {
    if (other.lo < lo) lo = other.lo;
    if (other.hi > hi) hi = other.hi;
  }
};

// The range of `samples`; empty() for an empty or all-NaN span.
template <RingSampleType S>
SampleRange<S> sample_range(std::span<const S> samples);

// Copies `src` to `dst` (which must not overlap it) and returns the range of
// what it copied, in one pass: the push reads each sample once, while it is
// on its way into the ring.
template <RingSampleType S>
SampleRange<S> copy_with_range(S* dst, std::span<const S> src);

// The peak level of a stretch whose range is `range` (0 when empty): the
// level grows with the signed value's magnitude, so the extremes decide it.
template <RingSampleType S>
float range_level(const SampleRange<S>& range) {
  if (range.is_empty()) return 0.0f;
  using T = SampleTraits<S>;
  return std::max(T::level(T::to_signed(range.lo)), T::level(T::to_signed(range.hi)));
}

template <RingSampleType S>
class PeakSummary {
 public:
  // Room for every block a ring of `capacity` samples can touch, plus the
  // one being written.
  explicit PeakSummary(uint64_t capacity);

  // `block` was pushed at absolute position `position`.
  void note(uint64_t position, std::span<const S> block);

  // `count` samples of range `range` were pushed at `position`; the stretch
  // lies inside one block (it does not cross a multiple of kPeakBlock).
  void note_range(uint64_t position, uint64_t count, const SampleRange<S>& range) {
    SampleRange<S>& entry = entries_[(position / kPeakBlock) % entries_.size()];
    // A block is started afresh at its first sample, or wherever the
    // positions jump (only a push longer than the ring makes them jump).
    if (position % kPeakBlock == 0 || position != next_) {
      entry = range;
    } else {
      entry.merge(range);
    }
    next_ = position + count;
  }

  // How many samples from `position` lie in its block.
  static uint64_t room_in_block(uint64_t position) { return kPeakBlock - position % kPeakBlock; }

  // Samples the table describes at most: a push keeps no more than this of
  // its newest samples in view.
  uint64_t span_samples() const { return entries_.size() * kPeakBlock; }

  // The range of block `index` (positions index * kPeakBlock ..). Valid only
  // while the whole block is written and still held by the ring.
  const SampleRange<S>& block(uint64_t index) const { return entries_[index % entries_.size()]; }

  // The range of `count` consecutive blocks from block `first`, under the
  // same condition for each.
  SampleRange<S> blocks(uint64_t first, uint64_t count) const;

 private:
  std::vector<SampleRange<S>> entries_;
  uint64_t next_ = 0;  // the position the next push is expected at
};

#define AURALITH_DECLARE_PEAK_SUMMARY_(S)                             \
  extern template class PeakSummary<S>;                               \
  extern template SampleRange<S> sample_range<S>(std::span<const S>); \
  extern template SampleRange<S> copy_with_range<S>(S*, std::span<const S>);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_PEAK_SUMMARY_)
#undef AURALITH_DECLARE_PEAK_SUMMARY_

}  // namespace auralith
