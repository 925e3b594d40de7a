#include "readers/peaks.h"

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

  // Takes the piece's samples from `pos` on for about `budget` units of work
  // and returns how many it took; whole blocks inside the piece come from
  // the summary. Closes every bucket that ends where it stops, so once it
  // reaches `end` the series is complete.
  uint64_t take(const RingPiece<S>& piece, uint64_t budget) {
    const uint64_t from = pos;
    const uint64_t piece_end = piece.position + piece.samples.size();
    uint64_t bucket_end = peak_bucket_edge(start, end, channels, buckets, bucket + 1);
    for (;;) {
      while (bucket < buckets && pos == bucket_end) {
        out.lo.push_back(acc.is_empty() ? 0.0f : SampleTraits<S>::to_unit(acc.lo));
        out.hi.push_back(acc.is_empty() ? 0.0f : SampleTraits<S>::to_unit(acc.hi));
        acc = SampleRange<S>::empty();
        ++bucket;
        bucket_end = peak_bucket_edge(start, end, channels, buckets, bucket + 1);
      }
      if (bucket == buckets || pos == piece_end || budget == 0) break;
      if (pos % kPeakBlock == 0 && bucket_end - pos >= kPeakBlock &&
          piece_end - pos >= kPeakBlock) {
        // Whole blocks: one summary entry each.
        const uint64_t blocks =
            std::min({(bucket_end - pos) / kPeakBlock, (piece_end - pos) / kPeakBlock, budget});
        acc.merge(piece.summary->blocks(pos / kPeakBlock, blocks));
        pos += blocks * kPeakBlock;
        budget -= blocks;
        continue;
      }
      // The samples up to the next block boundary, the bucket's end or the
      // piece's end.
      const uint64_t to_block = kPeakBlock - pos % kPeakBlock;
      const uint64_t n = std::min({bucket_end - pos, to_block, piece_end - pos});
      acc.merge(sample_range(piece.samples.subspan(pos - piece.position, n)));
      pos += n;
      budget -= std::min(budget, n);
    }
    return pos - from;
  }
};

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
Result<PeakSeries, WindowFailure> read_peaks(SharedRecorder<S>& ring, PlacedWindow placed,
                                             const WindowAddress& address, uint32_t points,
                                             const StreamFormat& format) {
  // The cursor places the address again in the hold that scans the oldest
  // samples (the writer overwrites the oldest first), and afresh when the
  // writer overtakes the scan; the stretch may then have moved, so the scan
  // starts over from what it says.
  RingCursor<S> cursor(ring, std::move(placed), address, format);
  std::optional<Scan<S>> scan;
  auto restart = [&] {
    const WindowPlacement& at = cursor.placement();
    scan.emplace(at.start, at.end(), points, format.channels);
  };
  auto visit = [&](const RingPiece<S>& piece) -> uint64_t {
    if (piece.offset == 0) restart();
    return scan->take(piece, kWorkPerHold);
  };
  auto nothing_to_prepare = [](uint64_t, uint64_t) {};
  if (auto read = cursor.read_now(std::numeric_limits<uint64_t>::max(),
                                  std::numeric_limits<uint64_t>::max(), nothing_to_prepare, visit);
      !read) {
    return fail(std::move(read).error());
  }
  if (!scan) restart();  // an empty stretch: no piece at all
  const PlacedWindow& window = cursor.window();
  scan->take(RingPiece<S>{{}, 0, window.placement.end(), nullptr}, 0);
  PeakSeries out = std::move(scan->out);
  out.start_time = window.start_time;
  out.end_time = window.end_time;
  out.gaps = window.gaps;
  return out;
}

template <RingSampleType S>
Result<PeakSeries, WindowFailure> read_peaks(SharedRecorder<S>& ring, const PeakSpan& span,
                                             uint32_t points, uint16_t channels) {
  const StreamFormat format{0, channels, SampleTraits<S>::format};
  auto placed = place_in_ring(ring, span, format);
  if (!placed) return fail(std::move(placed).error());
  return read_peaks(ring, std::move(placed).value(), span, points, format);
}

#define AURALITH_INSTANTIATE(S)                                                                 \
  template Result<PeakSeries, WindowFailure> read_peaks<S>(                                     \
      SharedRecorder<S>&, PlacedWindow, const WindowAddress&, uint32_t, const StreamFormat&);   \
  template Result<PeakSeries, WindowFailure> read_peaks<S>(SharedRecorder<S>&, const PeakSpan&, \
                                                           uint32_t, uint16_t);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
