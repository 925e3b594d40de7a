#pragma once
// The archived part of an overview by clock: the levels of equal slices of
// time across [from, to), merged from the summaries stored beside the
// segments (segment_peaks.h), so an overview of a day reads the catalogue and
// a few hundred kilobytes of summaries, no audio. Time no segment holds (the
// service was down, the ring lapped the archiver, retention removed it) and
// segments without a summary leave their slices empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "archive/segment_peaks.h"
#include "core/result.h"
#include "core/stream_format.h"
#include "core/wall_time.h"

namespace auralith {

struct ArchivedOverview {
  PeakBuckets buckets;
  // The first and the last segment sharing time with the span, if any.
  std::optional<SegmentRecord> first;
  std::optional<SegmentRecord> last;
  // Gaps recorded inside the span, oldest first.
  std::vector<ArchiveGap> gaps;
};

// `count` slices across [from, to) of the archive in `dir`.
Result<ArchivedOverview> archived_overview(const std::string& dir, UnixNanos from, UnixNanos to,
                                           uint32_t count, const StreamFormat& format);

// The position of the first frame at or after `t` in segment `s` (at the
// nominal rate from its start), within the segment.
uint64_t segment_position_at(const SegmentRecord& s, UnixNanos t, const StreamFormat& format);

}  // namespace auralith
