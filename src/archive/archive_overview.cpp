/*
 * Answers an overview from one catalogue handle, which yields the segments, their runs' rates and
 * the gaps in turn; a failed query discards the partial result. Finding a position inside a
 * segment is separate arithmetic that reads no file.
 */
#include "archive/archive_overview.h"

#include <algorithm>
#include <map>

namespace auralith {

uint64_t segment_position_at(const SegmentRecord& s, UnixNanos t, const StreamFormat& format) {
  if (t <= s.start) return s.first_position;
  const uint64_t ch = std::max<uint16_t>(format.channels, 1);
  // Widened to 128 bits because nanoseconds times rate would overflow 64 bits after about 4.4 days
  // at 48000 Hz.
  const auto span = static_cast<unsigned __int128>(t - s.start) * format.sample_rate;
  // Rounds up to a whole frame: 1 ns past the start at 48000 Hz gives 1 frame, so stereo moves 2
  // positions.
  const auto frames = static_cast<uint64_t>((span + kNanosPerSecond - 1) / kNanosPerSecond);
  return std::min(s.end_position(), s.first_position + frames * ch);
}

Result<ArchivedOverview> archived_overview(const std::string& dir, UnixNanos from, UnixNanos to,
                                           uint32_t count, const StreamFormat& format) {
  ArchivedOverview out{PeakBuckets(from, to, count), std::nullopt, std::nullopt, {}};
  // Returns before the catalogue is opened, so an empty span succeeds whatever `dir` holds.
  if (to <= from || count == 0) return out;
  Result<Catalogue> catalogue = Catalogue::open(dir, /*create=*/false);
  if (!catalogue) return fail(std::move(catalogue).error());
  Result<std::vector<SegmentRecord>> segments = catalogue->segments_between(from, to);
  if (!segments) return fail(std::move(segments).error());
  // Each run has its own stream format; block times follow its rate.
  std::map<int64_t, uint32_t> rates;
  for (const SegmentRecord& s : *segments) {
    auto rate = rates.find(s.run);
    if (rate == rates.end()) {
      Result<std::optional<ArchiveRun>> run = catalogue->run(s.run);
      if (!run) return fail(std::move(run).error());
      // Cached per run; a run with no row falls back to the caller's rate.
      rate = rates.emplace(s.run, *run ? (*run)->format.sample_rate : format.sample_rate).first;
    }
    // A segment without a summary leaves its slices empty.
    if (std::optional<SegmentPeaks> peaks = read_segment_peaks(dir, s.file)) {
      out.buckets.merge(s.start, s.end, rate->second, *peaks);
    }
  }
  if (!segments->empty()) {
    out.first = segments->front();
    out.last = segments->back();
  }
  Result<std::vector<ArchiveGap>> gaps = catalogue->gaps_between(from, to);
  if (!gaps) return fail(std::move(gaps).error());
  out.gaps = std::move(*gaps);
  return out;
}

}  // namespace auralith
