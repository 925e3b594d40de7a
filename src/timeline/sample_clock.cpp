#include "timeline/sample_clock.h"

#include <algorithm>
#include <limits>

namespace auralith {

namespace {

using i128 = __int128;

// floor(a / b) for b > 0.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

i128 ceil_div(i128 a, i128 b) { return -floor_div(-a, b); }

// Anchors closer together than this much audio add little; the bound on the
// store follows from it.
constexpr uint64_t kMinSpacingPerSecond = 50;  // 20 ms
constexpr UnixNanos kTolerance = 1000;         // the headers' resolution
constexpr size_t kSlack = 64;

}  // namespace

SampleClock::SampleClock(uint32_t sample_rate, uint16_t channels, uint64_t ring_capacity)
    : rate_(sample_rate == 0 ? 1 : sample_rate), channels_(channels == 0 ? 1 : channels) {
  if (sample_rate == 0 || channels == 0) return;  // no stream: keeps no anchors
  const uint64_t spacing_frames = std::max<uint64_t>(1, rate_ / kMinSpacingPerSecond);
  min_spacing_ = spacing_frames * channels_;
  const uint64_t ring_frames = ring_capacity / channels_;
  const uint64_t anchors = ring_frames / spacing_frames + kSlack;
  store_.resize(static_cast<size_t>(std::min<uint64_t>(anchors, uint64_t{1} << 24)));
}

long SampleClock::last_at_or_before(uint64_t position) const {
  long lo = 0;
  long hi = static_cast<long>(count_);  // answer in [lo - 1, hi - 1]
  while (lo < hi) {
    const long mid = lo + (hi - lo) / 2;
    if (anchor_at(static_cast<size_t>(mid)).position <= position) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo - 1;
}

void SampleClock::anchor(uint64_t position, UnixNanos time, bool force) {
  if (store_.empty()) return;
  if (count_ > 0 && anchor_at(count_ - 1).position == position) {
    // A better time for the last anchor.
    const UnixNanos floor = count_ >= 2 ? anchor_at(count_ - 2).time : time;
    store_[(first_ + count_ - 1) % store_.size()].time = std::max(time, floor);
    return;
  }
  if (count_ > 0) {
    const ClockAnchor& last = anchor_at(count_ - 1);
    if (position < last.position) return;
    time = std::max(time, last.time);
    const UnixNanos predicted = *time_of(position);
    const UnixNanos off = time > predicted ? time - predicted : predicted - time;
    if (off <= kTolerance) return;
    if (!force && position - last.position < min_spacing_) return;
  }
  if (count_ == store_.size()) {
    // Only when the ring is not pruning: the oldest times then follow the
    // next anchor instead of their own.
    first_ = (first_ + 1) % store_.size();
    --count_;
  }
  store_[(first_ + count_) % store_.size()] = {position, time};
  ++count_;
}

void SampleClock::forget_before(uint64_t oldest) {
  while (count_ >= 2 && anchor_at(1).position <= oldest) {
    first_ = (first_ + 1) % store_.size();
    --count_;
  }
}

std::optional<UnixNanos> SampleClock::time_of(uint64_t position) const {
  if (count_ == 0) return std::nullopt;
  const long i = std::max(0L, last_at_or_before(position));
  const ClockAnchor& a = anchor_at(static_cast<size_t>(i));
  const i128 frames = (static_cast<i128>(position) - static_cast<i128>(a.position)) / channels_;
  const i128 t = a.time + floor_div(frames * kNanosPerSecond, rate_);
  if (t > std::numeric_limits<UnixNanos>::max()) return std::numeric_limits<UnixNanos>::max();
  if (t < std::numeric_limits<UnixNanos>::min()) return std::numeric_limits<UnixNanos>::min();
  return static_cast<UnixNanos>(t);
}

std::optional<uint64_t> SampleClock::position_at(UnixNanos time) const {
  if (count_ == 0) return std::nullopt;
  // The last anchor whose time is <= `time` (anchor times never decrease).
  long lo = 0;
  long hi = static_cast<long>(count_);
  while (lo < hi) {
    const long mid = lo + (hi - lo) / 2;
    if (anchor_at(static_cast<size_t>(mid)).time <= time) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const long i = lo - 1;
  i128 position;
  if (i < 0) {
    // Before the first anchor: k frames back are at first.time - ceil(k s/rate),
    // which is >= time for every k up to floor(d * rate / 1 s). The difference
    // is taken in 128 bits: a time asked for may lie centuries from the anchors.
    const ClockAnchor& first = anchor_at(0);
    const i128 back = floor_div((static_cast<i128>(first.time) - time) * rate_, kNanosPerSecond);
    position = static_cast<i128>(first.position) - back * channels_;
    if (position < 0) return std::nullopt;
  } else {
    const ClockAnchor& a = anchor_at(static_cast<size_t>(i));
    const i128 ahead = ceil_div((static_cast<i128>(time) - a.time) * rate_, kNanosPerSecond);
    position = static_cast<i128>(a.position) + ahead * channels_;
    // Past the end of this anchor's stretch (the clock jumped forward at the
    // next anchor): the next anchor's position is the first one at or after.
    if (static_cast<size_t>(i) + 1 < count_) {
      position = std::min<i128>(position, anchor_at(static_cast<size_t>(i) + 1).position);
    }
  }
  if (position > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(position);
}

}  // namespace auralith
