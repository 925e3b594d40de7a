// Marks in the ring: the store's order and bounds, the label rules, where
// each form of a point lands, the WAV chunks that carry marks, and the marks'
// file with its checksum.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/wav.h"
#include "codec/wav_cues.h"
#include "ring/mark_file.h"
#include "ring/ring_marks.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"
#include "timeline/mark_store.h"

namespace auralith {
namespace {

// A fixed instant in nanoseconds since the Unix epoch, so expected times are exact offsets from it
// and don't depend on when the tests run.
constexpr UnixNanos kT0 = 1'800'000'000'000'000'000;

TEST(MarkStore, KeepsMarksByPositionForgetsOldOnesAndIsBounded) {
  MarkStore store;
  ASSERT_TRUE(store.add(400, std::nullopt, "b"));
  ASSERT_TRUE(store.add(100, std::nullopt, "a"));
  ASSERT_TRUE(store.add(400, std::nullopt, "c"));
  std::vector<std::string> labels;
  // Marks come back sorted by position, and marks at the same position keep the order they were
  // added in: "a" at 100 moves ahead, while "b" stays before "c" at 400.
  for (const Mark& m : store.all()) labels.push_back(m.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "b", "c"}));
  // Ranges are half-open. 100 to 400 takes in the mark at 100 but neither at 400; 101 to 401 takes
  // in just those two.
  EXPECT_EQ(store.within(100, 400).size(), 1u);
  EXPECT_EQ(store.within(101, 401).size(), 2u);

  // Ids count from 1 in the order of adding, not by position, so id 1 is "b". Removing it leaves
  // "a" at 100 and "c" at 400, and forgetting everything before 101 then drops "a".
  EXPECT_TRUE(store.remove(1));
  EXPECT_FALSE(store.remove(1));
  store.forget_before(101);
  ASSERT_EQ(store.all().size(), 1u);
  EXPECT_EQ(store.all()[0].label, "c");
  // Ids never come back, even after a restore.
  store.restore(Mark{40, 500, kT0, "kept"});
  // The store had handed out ids 1 to 3 itself. Restoring id 40 moves its counter past that id, so
  // the next mark gets 41 and not 4.
  EXPECT_EQ(store.add(600, std::nullopt, "")->id, 41u);

  MarkStore full;
  for (size_t i = 0; i < kMaxMarks; ++i) ASSERT_TRUE(full.add(i, std::nullopt, ""));
  // The bound is on the number of marks: position 0 is well within the positions already accepted,
  // and sharing a position is allowed, so only the count can refuse this one.
  EXPECT_FALSE(full.add(0, std::nullopt, ""));
}

TEST(MarkLabel, RefusesWhatCouldBreakALineOrIsNotText) {
  struct Case {
    std::string label;
    // No value means the label is accepted; otherwise this is the exact text of the refusal.
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"../../x", std::nullopt},
      {"n\xC3\xA9 \xF0\x9F\x90\xA6", std::nullopt},
      {std::string(200, 'a'), std::nullopt},
      {std::string(201, 'a'), "label is 201 bytes long; at most 200 are kept"},
      {"a\nb", "label holds control characters"},
      {"a\x7F", "label holds control characters"},
      {"\xC2\x85", "label holds control characters"},  // NEL
      {"\xFF", "label is not valid UTF-8"},
      {"\xC0\xAF", "label is not valid UTF-8"},      // overlong '/'
      {"\xED\xA0\x80", "label is not valid UTF-8"},  // a surrogate
      {"\xE2\x82", "label is not valid UTF-8"},      // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(check_mark_label(c.label), c.fault) << c.label;
}

// A stereo ring at 1 kHz holding positions 1000 to 3000, its clock pinned at
// position 0 to kT0: position p was recorded at kT0 + p/2 ms.
class MarkPlacement : public ::testing::Test {
 protected:
  // Positions count samples, not frames. At 1000 frames a second and 2 channels, one millisecond
  // is one frame, or 2 positions.
  MarkPlacement() : clock_(1000, 2, 4000) { clock_.anchor(0, kT0); }
  Result<uint64_t, WindowFailure> place(const MarkPoint& point) {
    // 3000 samples were written and 2000 are held, so the oldest position is 3000 - 2000 = 1000.
    // The newest frame starts at 2998, since 3000 is already the next position to be written.
    return place_mark(point, RingCounters{4000, 3000 % 4000, 2000, 3000, 0.0f}, clock_, 1000, 2);
  }
  SampleClock clock_;
};

TEST_F(MarkPlacement, EveryFormLandsOnAHeldFrameOrIsRefused) {
  constexpr UnixNanos kMs = 1'000'000;
  struct Case {
    MarkPoint point;
    std::optional<uint64_t> position;
    std::string fault;
  };
  // Ages count back from the start of the newest frame: 100 ms is 100 frames or 200 samples, so
  // 2998 - 200 = 2798, and a full second gives 998, just below the oldest. Times round down to the
  // frame being recorded: 700.5 ms still gives 1400, and one nanosecond before 500 ms falls in the
  // frame at 998, which is not held.
  const std::vector<Case> cases = {
      {MarkNewest{}, 2998, ""},
      {MarkSecondsAgo{{0, 0}}, 2998, ""},
      {MarkSecondsAgo{{0, 100'000'000}}, 2798, ""},  // 100 frames back
      {MarkSecondsAgo{{0, 999'000'000}}, 1000, ""},  // the oldest frame
      {MarkSecondsAgo{{1, 0}}, std::nullopt, "seconds_ago exceeds available samples"},
      {MarkAtPosition{1001}, 1000, ""},  // rounded down to its frame
      {MarkAtPosition{2999}, 2998, ""},
      {MarkAtPosition{999}, std::nullopt,
       "start 998 is no longer held; the oldest position held is 1000"},
      {MarkAtPosition{3000}, std::nullopt,
       "requested window ends after the newest sample; the next position is 3000"},
      {MarkAtTime{kT0 + 700 * kMs}, 1400, ""},
      {MarkAtTime{kT0 + 700 * kMs + kMs / 2}, 1400, ""},  // inside the frame
      {MarkAtTime{kT0 + 1499 * kMs + 1}, 2998, ""},
      {MarkAtTime{kT0 + 1500 * kMs}, std::nullopt, "at is later than the newest sample held"},
      {MarkAtTime{kT0 + 499 * kMs}, std::nullopt, "at is earlier than the oldest sample held"},
      {MarkAtTime{kT0 + 500 * kMs - 1}, std::nullopt, "at is earlier than the oldest sample held"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto placed = place(cases[i].point);
    if (cases[i].position) {
      ASSERT_TRUE(placed.ok()) << i << ": " << placed.error().error.message();
      EXPECT_EQ(*placed, *cases[i].position) << i;
    } else {
      ASSERT_FALSE(placed.ok()) << i << ": " << *placed;
      EXPECT_EQ(placed.error().kind, WindowFailure::Kind::OutOfRange) << i;
      // A search from the back limited to index 0 can match only at the start, so this is a prefix
      // test: the message may go on after the expected text.
      EXPECT_EQ(placed.error().error.message().rfind(cases[i].fault, 0), 0u)
          << i << ": " << placed.error().error.message();
      // Each refusal also carries the oldest held position, so a caller can pick a valid point
      // without parsing the message.
      EXPECT_EQ(placed.error().oldest, std::optional<uint64_t>(1000)) << i;
    }
  }
  // With nothing written there is no newest frame to land on, even though the clock is anchored.
  EXPECT_EQ(place_mark(MarkNewest{}, RingCounters{4000, 0, 0, 0, 0.0f}, clock_, 1000, 2)
                .error()
                .error.message(),
            "no samples recorded yet");
}

TEST(WavCues, ChunksHoldEachMarkAtItsFrameWithItsLabel) {
  const std::vector<Mark> marks = {{7, 98, std::nullopt, "before"},
                                   {8, 100, std::nullopt, "ab"},
                                   {9, 106, std::nullopt, "odd"},
                                   {10, 200, std::nullopt, "after"}};
  // The window starts at sample 100 and is 100 samples long, so it ends before 200 and the mark
  // there is left out. Cue offsets are frames from the window's start: (106 - 100) / 2 = 3.
  const std::vector<WavCue> cues = wav_cues_for(marks, 100, 100, 2);
  EXPECT_EQ(cues, (std::vector<WavCue>{{8, 0, "ab"}, {9, 3, "odd"}}));

  const std::vector<uint8_t> chunks = wav_cue_chunks(cues);
  // The cue size 0x34 is 52: a 4-byte count and two 24-byte entries. The LIST size 0x24 is 36:
  // "adtl" and two 16-byte labels. A label's size counts its id, text and closing zero, 4 + 2 + 1
  // = 7 for "ab", but not the extra zero that pads it to an even length. Lengths are passed
  // explicitly because the literals contain zero bytes.
  const std::string expected =
      std::string("cue ") + std::string("\x34\0\0\0", 4) + std::string("\x02\0\0\0", 4) +
      std::string("\x08\0\0\0\0\0\0\0data\0\0\0\0\0\0\0\0\0\0\0\0", 24) +
      std::string("\x09\0\0\0\x03\0\0\0data\0\0\0\0\0\0\0\0\x03\0\0\0", 24) + std::string("LIST") +
      std::string("\x24\0\0\0", 4) + "adtl" +
      std::string(
          "labl\x07\0\0\0\x08\0\0\0"
          "ab\0\0",
          16) +
      std::string(
          "labl\x08\0\0\0\x09\0\0\0"
          "odd\0",
          16);
  EXPECT_EQ(std::string(chunks.begin(), chunks.end()), expected);
  // Without cues there are no bytes at all, not chunks with a count of zero.
  EXPECT_TRUE(wav_cue_chunks({}).empty());
}

TEST(WavCues, TheRiffSizeCountsTheChunksAndTheyCanMakeAnImageRf64) {
  const WavFormat f{48000, 2, 16, WavSampleKind::Integer};
  uint8_t header[kMaxWavHeaderSize];
  write_wav_header(f, 4000, header, 60);
  // The RIFF size leaves out its own tag and size field, 8 of the header's 44 bytes, hence 36. The
  // sum is 4096, so the two low bytes are enough to check it.
  EXPECT_EQ(header[4] | header[5] << 8, 36 + 4000 + 60);
  EXPECT_EQ(wav_header_size(f, 4000, 60), 44u);
  // Samples that just fit a RIFF image no longer do with the marks after them.
  const uint64_t just_fits = kMaxRiffSize - 36;
  EXPECT_FALSE(wav_needs_rf64(f, just_fits));
  // The data alone brings the RIFF size exactly to its maximum; 2 more bytes after it go over, and
  // the header grows by the ds64 chunk.
  EXPECT_TRUE(wav_needs_rf64(f, just_fits, 2));
  EXPECT_EQ(wav_header_size(f, just_fits, 2), 44u + kDs64ChunkSize);
}

class MarkFile : public testing::ScratchDirTest {};

TEST_F(MarkFile, KeepsMarksWholeAndRefusesATornOrForeignFile) {
  const std::string path = mark_file_path(this->path("ring.bin"));
  EXPECT_EQ(path, this->path("ring.bin.marks"));
  // Nothing has been written yet: a missing file reads as no marks, unlike the empty file at the
  // end of this test, which is refused.
  auto none = read_mark_file(path);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // These cover the longest label allowed, an empty one, a missing time and two marks at one
  // position.
  const std::vector<Mark> marks = {{1, 100, kT0, "first"},
                                   {5, 2000, std::nullopt, std::string(200, 'x')},
                                   {6, 2000, kT0 + 1, ""}};
  ASSERT_TRUE(write_mark_file(path, marks).ok());
  auto back = read_mark_file(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, marks);

  auto refused = [&](const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the read. It replaces the marks file, which is why the intact bytes are kept in memory.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto read = read_mark_file(path);
    return read.ok() ? std::string("read") : read.error().report();
  };
  // The next id follows the largest held unless a larger one is given.
  auto content = read_mark_file_content(path);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content->next_id, 7u);
  // Storing the next id separately keeps it at 12 even when no marks are left to derive it from.
  ASSERT_TRUE(write_mark_file(path, {}, 12).ok());
  content = read_mark_file_content(path);
  ASSERT_TRUE(content.ok());
  EXPECT_TRUE(content->marks.empty());
  EXPECT_EQ(content->next_id, 12u);
  ASSERT_TRUE(write_mark_file(path, marks).ok());
  const std::string whole = testing::read_file(path);

  // Version 1 had no next id: it follows the largest id held.
  std::string first = whole.substr(0, 24) + whole.substr(32, whole.size() - 36);
  // The splice above dropped the 8-byte next id at offset 24 and the 4-byte checksum at the end.
  // The version byte must be set before the checksum is computed, as the checksum covers it.
  first[16] = 1;
  const uint32_t crc = marks_crc32c({reinterpret_cast<const uint8_t*>(first.data()), first.size()});
  first.append(reinterpret_cast<const char*>(&crc), 4);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << first;
  content = read_mark_file_content(path);
  ASSERT_TRUE(content.ok()) << content.error().report();
  EXPECT_EQ(content->marks, marks);
  EXPECT_EQ(content->next_id, 7u);

  EXPECT_NE(refused(whole.substr(0, whole.size() - 1)).find("checksum"), std::string::npos);
  std::string flipped = whole;
  // Offset 40 lies past the 32 bytes that end with the next id, so one changed bit in the marks
  // themselves is enough for a refusal.
  flipped[40] ^= 1;
  EXPECT_NE(refused(flipped).find("its checksum does not match"), std::string::npos);
  EXPECT_NE(refused("RIFF").find("it is not a marks file"), std::string::npos);
  EXPECT_NE(refused("").find("ring.bin.marks cannot be read"), std::string::npos);
  // The CRC-32C check value.
  const std::string nine = "123456789";
  EXPECT_EQ(marks_crc32c({reinterpret_cast<const uint8_t*>(nine.data()), nine.size()}),
            0xE3069283u);
}

}  // namespace
}  // namespace auralith
