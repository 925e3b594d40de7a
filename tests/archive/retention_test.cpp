// Retention against a real catalogue in a scratch directory: each rule
// removes the oldest segments and stops at the first it spares; pinned
// segments (a mark inside, or a span a pin source names) stay until
// keep_marked has passed; rows go before files. Free space comes through
// the probe seam, so the rule is judged without filling a disk.

#include "archive/retention.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace auralith {
namespace {

constexpr UnixNanos kSecond = 1'000'000'000;
constexpr UnixNanos kNow = 1'800'000'000 * kSecond;

class Retention : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    Result<Catalogue> c = Catalogue::open(dir_.string(), /*create=*/true);
    ASSERT_TRUE(c.ok());
    catalogue_.emplace(std::move(*c));
    ASSERT_TRUE(catalogue_
                    ->begin_run({0,
                                 kNow - 1000 * kSecond,
                                 {8000, 1, SampleFormat::I16},
                                 "mic:test",
                                 std::nullopt,
                                 std::nullopt})
                    .ok());
    // Ten segments of 10 s, 100 bytes each, the newest ending now.
    for (int i = 0; i < 10; ++i) {
      SegmentRecord s;
      s.run = 1;
      s.first_position = static_cast<uint64_t>(i) * 80000;
      s.samples = 80000;
      s.start = kNow - (10 - i) * 10 * kSecond;
      s.end = s.start + 10 * kSecond;
      s.file = "s" + std::to_string(i) + ".flac";
      s.codec = "flac";
      s.bytes = 100;
      std::ofstream(path(s.file)) << std::string(100, 'x');
      std::vector<ArchivedMark> marks;
      if (i == 1) marks.push_back({1, 7, s.first_position + 5, s.start, "door"});
      ASSERT_TRUE(catalogue_->add_segment(s, marks, {}).ok());
    }
  }

  // The segments left, by index, files and rows agreeing.
  std::vector<int> left() {
    std::vector<int> out;
    Result<std::vector<SegmentRecord>> all = catalogue_->all_segments();
    EXPECT_TRUE(all.ok());
    for (const SegmentRecord& s : *all) out.push_back(std::stoi(s.file.substr(1)));
    for (int i = 0; i < 10; ++i) {
      const bool listed = std::find(out.begin(), out.end(), i) != out.end();
      EXPECT_EQ(std::filesystem::exists(path("s" + std::to_string(i) + ".flac")), listed) << i;
    }
    return out;
  }

  std::optional<Catalogue> catalogue_;
};

TEST_F(Retention, EachRuleRemovesTheOldestAndSparesThePinned) {
  struct Case {
    const char* name;
    RetentionRules rules;
    std::vector<PinnedSpan> clip;  // what a further pin source names
    std::vector<int> left;
  } cases[] = {
      {"nothing set", {}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // Ending before now - 35 s: segments 0..5; segment 1 holds a mark.
      {"age", {.keep_ns = 35 * kSecond}, {}, {1, 6, 7, 8, 9}},
      // A pinned segment's bytes still count.
      {"size", {.max_bytes = 450}, {}, {1, 7, 8, 9}},
      {"free space", {.min_free_percent = 90.0}, {}, {1, 3, 4, 5, 6, 7, 8, 9}},
      {"a clip pins its span",
       {.keep_ns = 35 * kSecond},
       {{kNow - 75 * kSecond, kNow - 72 * kSecond}},
       {1, 2, 6, 7, 8, 9}},
      {"pins age out", {.keep_ns = 35 * kSecond, .keep_marked_ns = 60 * kSecond}, {}, {6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const PinSource clips = [&c] { return c.clip; };
    // 80 % free, and 5 points more for each segment file gone, as a file
    // system frees them: 90 % once two are gone.
    FreeSpaceProbe free_space = [&](const std::string&) -> Result<double> {
      int gone = 0;
      for (int i = 0; i < 10; ++i)
        gone += !std::filesystem::exists(path("s" + std::to_string(i) + ".flac"));
      return 80.0 + 5.0 * gone;
    };
    Result<RetentionOutcome> out =
        apply_retention(*catalogue_, dir_.string(), c.rules, kNow,
                        std::span<const PinSource>(&clips, 1), free_space);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(left(), c.left);
    EXPECT_EQ(out->removed, 10 - c.left.size());
    EXPECT_EQ(out->bytes, 100 * (10 - c.left.size()));
  }
}

}  // namespace
}  // namespace auralith
