// A segment's summary: built a second of frames at a time from the samples
// as they are appended, whatever the pieces; read back only when whole; and
// merged into slices of time that do not line up with its blocks: a block
// goes into every slice it shares time with, a slice narrower than a block
// takes the block holding it, time outside every block stays empty.

#include "archive/segment_peaks.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace auralith {
namespace {

constexpr UnixNanos kSecond = 1'000'000'000;

TEST(SegmentPeaks, BlocksFollowFramesWhateverThePiecesAndTheLastMayBePartial) {
  // Two channels at 4 frames a block: 8 samples a block.
  SegmentPeakBuilder<int16_t> builder(2, 4);
  const std::vector<int16_t> samples = {0,      1,   -2, 3, 4, 5, 6, 7,      // block 0
                                        -16384, 0,   0,  0, 0, 0, 0, 16384,  // block 1
                                        100,    -100};                       // block 2, partial
  builder.append(std::span(samples).first(3));
  builder.append(std::span(samples).subspan(3, 10));
  builder.append(std::span(samples).subspan(13));
  const SegmentPeaks peaks = builder.finish();
  EXPECT_EQ(peaks.block_frames, 4u);
  EXPECT_EQ(peaks.lo, (std::vector<float>{-2 / 32768.0f, -0.5f, -100 / 32768.0f}));
  EXPECT_EQ(peaks.hi, (std::vector<float>{7 / 32768.0f, 0.5f, 100 / 32768.0f}));
  // The builder starts afresh for the next segment.
  EXPECT_TRUE(builder.finish().lo.empty());
}

TEST(SegmentPeaks, AFloatBlockOfNaNOnlyIsEmptyAndMergesAsNothing) {
  SegmentPeakBuilder<float> builder(1, 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples = {nan, nan, 0.25f, nan};
  builder.append(samples);
  const SegmentPeaks peaks = builder.finish();
  ASSERT_EQ(peaks.lo.size(), 2u);
  EXPECT_LT(peaks.hi[0], peaks.lo[0]);
  EXPECT_EQ(peaks.lo[1], 0.25f);
  PeakBuckets b(0, 2 * kSecond, 2);
  b.merge(0, 2 * kSecond, 2, peaks);
  EXPECT_TRUE(b.empty_at(0));
  EXPECT_EQ(b.lo(0), 0.0f);
  EXPECT_EQ(b.hi(1), 0.25f);
}

class SegmentPeaksFile : public testing::ScratchDirTest {};

TEST_F(SegmentPeaksFile, ReadsBackWholeAndANotWholeFileReadsAsNone) {
  const SegmentPeaks peaks{48000, {-1.0f, -0.5f, 0.0f}, {1.0f, 0.5f, 0.25f}};
  ASSERT_TRUE(write_segment_peaks(dir_.string(), "20261216T012345.678Z.flac", peaks).ok());
  const std::string path = (dir_ / ".20261216T012345.678Z.flac.peaks").string();
  EXPECT_EQ(std::filesystem::file_size(path), 24u + 3 * 8);
  EXPECT_EQ(read_segment_peaks(dir_.string(), "20261216T012345.678Z.flac"), peaks);
  EXPECT_FALSE(read_segment_peaks(dir_.string(), "other.flac").has_value());
  std::filesystem::resize_file(path, 24 + 2 * 8 + 4);  // cut short
  EXPECT_FALSE(read_segment_peaks(dir_.string(), "20261216T012345.678Z.flac").has_value());
}

// A summary that keeps its segment's facts reads back both, whole or not at
// all; one written without them (as before facts were kept) has none.
TEST_F(SegmentPeaksFile, FactsReadBackWithThePeaksAndAreNoneWithoutThem) {
  const SegmentPeaks peaks{8000, {-0.25f, 0.0f}, {0.5f, 0.125f}};
  const SegmentFacts facts{3,
                           1'800'000'000'000'000'000,
                           "mic:USB \"front\"",
                           {48000, 2, SampleFormat::U16},
                           96000,
                           192000,
                           1'800'000'001'000'000'000,
                           1'800'000'003'000'000'000};
  const std::string name = "20261216T012345.678Z.flac";
  ASSERT_TRUE(write_segment_peaks(dir_.string(), name, peaks, facts).ok());
  EXPECT_EQ(read_segment_peaks(dir_.string(), name), peaks);
  EXPECT_EQ(read_segment_facts(dir_.string(), name), facts);
  const std::string path = (dir_ / ".20261216T012345.678Z.flac.peaks").string();
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
  EXPECT_FALSE(read_segment_peaks(dir_.string(), name).has_value());
  EXPECT_FALSE(read_segment_facts(dir_.string(), name).has_value());
  ASSERT_TRUE(write_segment_peaks(dir_.string(), name, peaks).ok());
  EXPECT_EQ(read_segment_peaks(dir_.string(), name), peaks);
  EXPECT_FALSE(read_segment_facts(dir_.string(), name).has_value());
}

// One-frame blocks at 1 Hz: block j covers second j of the segment.
SegmentPeaks seconds(std::vector<float> levels) {
  SegmentPeaks p{1, {}, {}};
  for (float v : levels) {
    p.lo.push_back(-v);
    p.hi.push_back(v);
  }
  return p;
}

TEST(PeakBuckets, ABlockGoesIntoEverySliceItSharesTimeWith) {
  const SegmentPeaks p = seconds({0.1f, 0.2f, 0.3f, 0.4f});
  struct Case {
    const char* name;
    UnixNanos from, to;
    uint32_t slices;
    std::vector<float> want;  // hi per slice, 0 for empty
  } cases[] = {
      {"one block per slice", 10 * kSecond, 14 * kSecond, 4, {0.1f, 0.2f, 0.3f, 0.4f}},
      {"two blocks per slice", 10 * kSecond, 14 * kSecond, 2, {0.2f, 0.4f}},
      {"slices straddle blocks", 10 * kSecond, 14 * kSecond, 3, {0.2f, 0.3f, 0.4f}},
      {"slices narrower than a block", 11 * kSecond, 12 * kSecond, 4, {0.2f, 0.2f, 0.2f, 0.2f}},
      {"starting inside the segment",
       12 * kSecond + kSecond / 2,
       14 * kSecond,
       3,
       {0.3f, 0.4f, 0.4f}},
      {"time before and after it stays empty",
       8 * kSecond,
       16 * kSecond,
       4,
       {0.0f, 0.2f, 0.4f, 0.0f}},
      {"a span it does not reach", 20 * kSecond, 30 * kSecond, 2, {0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeakBuckets b(c.from, c.to, c.slices);
    b.merge(10 * kSecond, 14 * kSecond, 1, p);
    ASSERT_EQ(b.size(), c.want.size());
    for (uint32_t i = 0; i < b.size(); ++i) {
      EXPECT_EQ(b.hi(i), c.want[i]) << "slice " << i;
      EXPECT_EQ(b.lo(i), -c.want[i]) << "slice " << i;
    }
  }
}

TEST(PeakBuckets, TheLastBlockEndsWithItsSegmentAndSegmentsMerge) {
  // A segment cut short at 2.5 s (the run stopped): its last block is half
  // a block, then the next segment after a second of downtime.
  PeakBuckets b(0, 5 * kSecond, 5);
  b.merge(0, 2 * kSecond + kSecond / 2, 1, seconds({0.1f, 0.2f, 0.3f}));
  b.merge(3 * kSecond + kSecond / 2, 5 * kSecond, 1, seconds({0.5f, 0.6f}));
  EXPECT_EQ(b.hi(0), 0.1f);
  EXPECT_EQ(b.hi(1), 0.2f);
  EXPECT_EQ(b.hi(2), 0.3f);
  EXPECT_EQ(b.hi(3), 0.5f);  // from 3.5 s
  EXPECT_EQ(b.hi(4), 0.6f);
}

}  // namespace
}  // namespace auralith
