#include "ring/peaks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

namespace auralith {

namespace {

// Work done per lock hold, counted in samples scanned plus summary entries
// read: the same bound as a window read's chunk of samples copied, so the
// capture side waits no longer for an overview than for a window.
constexpr uint64_t kWorkPerHold = 64 * 1024;

// The stretch being scanned and how far the scan has come.
template <RingSampleType S>
struct Scan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t buckets = 0;
  uint16_t channels = 1;
  uint32_t bucket = 0;  // the bucket being filled
  uint64_t pos = 0;     // the next position to look at
  SampleRange<S> acc = SampleRange<S>::empty();
  PeakSeries out;

  Scan(uint64_t s, uint64_t e, uint32_t points, uint16_t ch)
      : start(s), end(e), buckets(peak_bucket_count(e - s, ch, points)), channels(ch), pos(s) {
    out.start = s;
    out.end = e;
    out.lo.reserve(buckets);
    out.hi.reserve(buckets);
  }

  bool done() const { return bucket == buckets; }

  // Goes on for about `budget` units of work. The caller holds the lock and
  // has checked that `pos` is still held.
  void run(const Recorder<S>& r, uint64_t budget) {
    const uint64_t capacity = r.capacity();
    const S* samples = r.samples();
    uint64_t bucket_end = peak_bucket_edge(start, end, channels, buckets, bucket + 1);
    while (bucket < buckets && budget > 0) {
      if (pos == bucket_end) {
        out.lo.push_back(acc.is_empty() ? 0.0f : SampleTraits<S>::to_unit(acc.lo));
        out.hi.push_back(acc.is_empty() ? 0.0f : SampleTraits<S>::to_unit(acc.hi));
        acc = SampleRange<S>::empty();
        ++bucket;
        if (bucket < buckets) bucket_end = peak_bucket_edge(start, end, channels, buckets, bucket + 1);
        continue;
      }
      if (pos % kPeakBlock == 0 && bucket_end - pos >= kPeakBlock) {
        // Whole blocks: one summary entry each.
        const uint64_t blocks = std::min((bucket_end - pos) / kPeakBlock, budget);
        acc.merge(r.summary().blocks(pos / kPeakBlock, blocks));
        pos += blocks * kPeakBlock;
        budget -= blocks;
        continue;
      }
      // The samples up to the next block boundary or the bucket's end, in
      // one piece of the storage.
      // The newest position is stored just before `head`; a push longer than
      // the ring restarts the storage at index 0, so the index comes from
      // the counters, not from the position alone.
      const uint64_t back = r.total_written() - pos;  // 1 .. len
      const uint64_t index = (r.head() + capacity - back % capacity) % capacity;
      const uint64_t to_block = kPeakBlock - pos % kPeakBlock;
      const uint64_t n = std::min({bucket_end - pos, to_block, capacity - index});
      acc.merge(sample_range(std::span<const S>(samples + index, n)));
      pos += n;
      budget -= std::min(budget, n);
    }
  }
};

WindowFailure out_of_range(std::string message) {
  return {WindowFailure::Kind::OutOfRange, AppError(std::move(message))};
}

// The stretch `span` names in a ring with these counters.
Result<std::pair<uint64_t, uint64_t>, WindowFailure> place(const PeakSpan& span,
                                                           const RingCounters& c) {
  const uint64_t oldest = c.total_written - c.len;
  const uint64_t start = span.start.value_or(oldest);
  const uint64_t end = span.end.value_or(c.total_written);
  if (start < oldest || end > c.total_written || start > end) {
    return fail(out_of_range(fmt::format("range not held: the ring holds positions {} to {}",
                                         oldest, c.total_written)));
  }
  return std::pair{start, end};
}

}  // namespace

uint32_t peak_bucket_count(uint64_t samples, uint16_t channels, uint32_t points) {
  if (samples == 0) return 0;
  const uint64_t frames = samples / std::max<uint16_t>(channels, 1);
  return static_cast<uint32_t>(std::clamp<uint64_t>(frames, 1, points));
}

uint64_t peak_bucket_edge(uint64_t start, uint64_t end, uint16_t channels, uint32_t points,
                          uint32_t i) {
  if (i >= points) return end;
  const uint64_t ch = std::max<uint16_t>(channels, 1);
  const unsigned __int128 frames = (end - start) / ch;
  return start + ch * static_cast<uint64_t>(frames * i / points);
}

template <RingSampleType S>
Result<PeakSeries, WindowFailure> read_peaks(SharedRecorder<S>& ring, const PeakSpan& span,
                                             uint32_t points, uint16_t channels) {
  auto unavailable = [] {
    return fail(WindowFailure{WindowFailure::Kind::Unavailable, AppError("recorder unavailable")});
  };
  std::optional<Scan<S>> scan;
  {
    // The stretch is placed against the counters of the hold that scans its
    // oldest samples, since the writer overwrites the oldest first.
    auto guard = ring.lock();
    if (guard.poisoned()) return unavailable();
    auto placed = place(span, guard->counters());
    if (!placed) return fail(std::move(placed).error());
    scan.emplace(placed->first, placed->second, points, channels);
    scan->run(*guard, kWorkPerHold);
  }
  while (!scan->done()) {
    ring.yield_to_waiters();
    auto guard = ring.lock();
    if (guard.poisoned()) return unavailable();
    if (scan->pos < guard->total_written() - guard->len()) {
      // The writer overtook the scan: start again from fresh counters and
      // finish in this one hold (the summary keeps it to milliseconds even
      // for an hour of audio).
      auto placed = place(span, guard->counters());
      if (!placed) return fail(std::move(placed).error());
      scan.emplace(placed->first, placed->second, points, channels);
      scan->run(*guard, std::numeric_limits<uint64_t>::max());
      break;
    }
    scan->run(*guard, kWorkPerHold);
  }
  return std::move(scan->out);
}

#define AURALITH_INSTANTIATE(S)                                       \
  template Result<PeakSeries, WindowFailure> read_peaks<S>(SharedRecorder<S>&, \
                                                           const PeakSpan&, uint32_t, uint16_t);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
