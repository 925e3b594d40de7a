#pragma once
// SegmentSeries: turns a run's samples, handed over in order with their
// positions and times, into closed segments in the catalogue. A segment
// closes when it reaches its length, when the positions break (the ring
// lapped its reader), or when the series is closed; only then is its file
// sealed (synced under its temporary name), its summary for overviews (with
// the facts its row holds, for `archive rebuild`) written beside it, its row
// (with the marks and gaps inside it) committed, and the file renamed into
// place. Shared by the archiver thread and the catch-up from a ring file
// left by a run that was killed.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "archive/segment_peaks.h"
#include "archive/segment_writer.h"
#include "core/archive_stats.h"
#include "core/result.h"
#include "core/stream_format.h"
#include "core/wall_time.h"

namespace auralith {

// "20261216T012345.678Z": the UTC time of a segment's first sample as its
// file name's stem (milliseconds, truncated).
std::string segment_stem(UnixNanos start);

// The samples a segment of `seconds` holds for `format`, in whole frames,
// at least one frame, and within what a WAV segment can say.
uint64_t segment_samples_for(const StreamFormat& format, uint64_t seconds);

template <RingSampleType S>
class SegmentSeries {
 public:
  SegmentSeries(Catalogue& catalogue, std::string dir, StreamFormat format, int64_t run,
                uint64_t segment_samples, ArchiveStats* stats)
      : catalogue_(&catalogue),
        dir_(std::move(dir)),
        format_(format),
        run_(run),
        segment_samples_(segment_samples),
        stats_(stats),
        peaks_(format.channels, segment_peak_block_frames(format)) {}

  // Samples at `position`; `start`/`end`: the times of the first sample and
  // of the one just after the last. At most room() samples.
  Status append(uint64_t position, UnixNanos start, UnixNanos end, std::span<const S> samples);
  // Samples the open segment takes before it closes (a full segment when
  // none is open).
  uint64_t room() const;
  // Closes the open segment, if any.
  Status close();
  // Drops the open segment and its temporary file: the series starts again
  // at the next append.
  void abandon();

  // Noted with the segment that holds them.
  void note_marks(std::vector<ArchivedMark> marks);
  void note_gaps(const std::vector<ArchiveGap>& gaps);

  // Position after the last sample appended; none before the first.
  std::optional<uint64_t> next_position() const { return next_; }
  // First position of the open segment, none when closed.
  std::optional<uint64_t> open_position() const {
    return writer_ ? std::optional<uint64_t>(record_.first_position) : std::nullopt;
  }

 private:
  Status open(uint64_t position, UnixNanos start);

  Catalogue* catalogue_;
  std::string dir_;
  StreamFormat format_;
  int64_t run_;
  uint64_t segment_samples_;
  ArchiveStats* stats_;
  std::unique_ptr<SegmentWriter<S>> writer_;
  SegmentRecord record_;
  std::vector<ArchivedMark> marks_;
  std::vector<ArchiveGap> gaps_;
  std::optional<uint64_t> next_;
  SegmentPeakBuilder<S> peaks_;  // of the open segment
  // The run's row, read once, for the facts each summary keeps.
  std::optional<ArchiveRun> run_facts_;
};

#define AURALITH_DECLARE_SEGMENT_SERIES_(S) extern template class SegmentSeries<S>;
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_SEGMENT_SERIES_)
#undef AURALITH_DECLARE_SEGMENT_SERIES_

}  // namespace auralith
