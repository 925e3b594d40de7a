#pragma once
// SegmentPeaks: the overview of one archive segment, the lowest and highest
// sample (at full scale 1.0) of each block of one second of frames, counted
// from the segment's first sample. It is built while the segment is written
// and kept in a hidden file beside it, ".NAME.peaks", so an overview of
// archived hours (GET /peaks by clock) reads a few kilobytes per segment and
// no audio: a 600 s segment's summary is 600 pairs of floats, 4.8 KB.
//
// The summary is derived data, written (through FileReplacement) before the
// segment's row; a summary that is missing or not whole (a copy that
// skipped hidden files, a segment archived before summaries were kept, a
// failed write) reads as none, its stretch shown as holding no audio. Hidden names are never
// segments, so `archive check` and the kill recovery leave summaries alone; retention deletes a
// segment's summary after its file.
//
// A summary also says where its segment lies (SegmentFacts: run, positions,
// times, stream), so `archive rebuild` can write the catalogue's rows again
// from the files alone, exactly as the archiver wrote them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/sample_traits.h"
#include "core/result.h"
#include "core/stream_format.h"
#include "core/wall_time.h"
#include "ring/peak_summary.h"

namespace auralith {

struct SegmentPeaks {
  uint64_t block_frames = 0;
  // One entry per block, the last one possibly partial. A block of NaN only
  // has lo > hi.
  std::vector<float> lo;
  std::vector<float> hi;
  bool operator==(const SegmentPeaks&) const = default;
};

// Where a segment lies, as its catalogue row and its run's row say.
struct SegmentFacts {
  int64_t run = 0;
  UnixNanos run_started = 0;
  std::string source;
  StreamFormat format;
  uint64_t first_position = 0;  // interleaved samples, in the run's count
  uint64_t samples = 0;
  UnixNanos start = 0;  // time of the first sample
  UnixNanos end = 0;    // time just after the last
  bool operator==(const SegmentFacts&) const = default;
};

// ".NAME.peaks" for the segment file NAME.
std::string segment_peaks_name(std::string_view segment_file);

// Frames per block for a stream of `format`: one second's.
uint64_t segment_peak_block_frames(const StreamFormat& format);

// Builds a segment's summary from its samples as they are appended.
template <RingSampleType S>
class SegmentPeakBuilder {
 public:
  SegmentPeakBuilder(uint16_t channels, uint64_t block_frames);
  // Interleaved samples, continuing the segment.
  void append(std::span<const S> samples);
  // The summary of everything appended; the builder starts afresh.
  SegmentPeaks finish();

 private:
  void close_block();

  uint64_t block_samples_;
  uint64_t in_block_ = 0;
  SampleRange<S> acc_ = SampleRange<S>::empty();
  SegmentPeaks peaks_;
};

// Writes DIR/.NAME.peaks whole or not at all; with `facts`, they go in too.
Status write_segment_peaks(const std::string& dir, const std::string& segment_file,
                           const SegmentPeaks& peaks,
                           const std::optional<SegmentFacts>& facts = std::nullopt);
// The summary of segment NAME in DIR; none when it is missing or not whole.
std::optional<SegmentPeaks> read_segment_peaks(const std::string& dir,
                                               const std::string& segment_file);
// The facts the summary of segment NAME keeps; none when it keeps none (a
// summary written before they were kept) or is missing or not whole.
std::optional<SegmentFacts> read_segment_facts(const std::string& dir,
                                               const std::string& segment_file);

// The levels of `count` equal slices of time across [from, to), merged from
// segment summaries. A slice that no block touches is empty (lo > hi).
class PeakBuckets {
 public:
  PeakBuckets(UnixNanos from, UnixNanos to, uint32_t count);

  // Merges the blocks of a segment whose first sample is at `start` and
  // whose last ends at `end` into every slice each block shares time with
  // (block times at the nominal `sample_rate` from `start`, the last block
  // ending at `end`).
  void merge(UnixNanos start, UnixNanos end, uint32_t sample_rate, const SegmentPeaks& peaks);

  uint32_t size() const { return static_cast<uint32_t>(lo_.size()); }
  bool empty_at(uint32_t i) const { return hi_[i] < lo_[i]; }
  // The levels, 0 for an empty slice.
  float lo(uint32_t i) const { return empty_at(i) ? 0.0f : lo_[i]; }
  float hi(uint32_t i) const { return empty_at(i) ? 0.0f : hi_[i]; }

 private:
  uint32_t slice_of(UnixNanos t) const;

  UnixNanos from_;
  UnixNanos to_;
  std::vector<float> lo_;
  std::vector<float> hi_;
};

}  // namespace auralith
