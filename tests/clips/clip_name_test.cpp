// Clip file names: a label of any bytes becomes a safe part of a name, the
// stem carries the first sample's UTC time, and a taken name gets a suffix.

#include "clips/clip_name.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace auralith::testing {
namespace {

TEST(ClipName, LabelsAreReducedToSafeCharacters) {
  struct Case {
    std::string label, safe;
  } cases[] = {
      {"door", "door"},
      {"", "clip"},
      {"../../x", "x"},
      {"a b\tc", "a_b_c"},
      {"\x01\x02", "clip"},
      {"é-lan_2", "lan_2"},
      {"..", "clip"},
      {"a/./b", "a_b"},
      {std::string(10000, 'x'), std::string(kMaxClipNameLabel, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_clip_label(c.label), c.safe) << c.label.substr(0, 20);
}

TEST(ClipName, TheStemCarriesTheFirstSamplesUtcTime) {
  // 2026-12-15T10:41:05.9Z: the second it falls in.
  EXPECT_EQ(clip_stem(1'797'331'265'900'000'000, "door"), "20261215T104105Z-door");
}

class ClipNameDir : public ScratchDirTest {};

TEST_F(ClipNameDir, ATakenNameGetsASuffix) {
  const std::string dir = dir_.string();
  auto first = unused_clip_base(dir, "s", "flac", nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir + "/s");
  std::ofstream(path("s.flac")) << "x";
  std::ofstream(path("s-2.json")) << "x";  // a sidecar alone takes its name too
  auto next = unused_clip_base(dir, "s", "flac", nullptr);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, dir + "/s-3");
  // A name promised to a pending clip is taken as well.
  auto promised = unused_clip_base(dir, "s", "flac",
                                   [&](const std::string& p) { return p == dir + "/s-3.flac"; });
  ASSERT_TRUE(promised);
  EXPECT_EQ(*promised, dir + "/s-4");
}

TEST_F(ClipNameDir, TheFolderIsCheckedWithoutATraceAndMadeByTheFirstClip) {
  // A missing folder under a writable one passes, and nothing is made.
  EXPECT_TRUE(check_clips_dir(path("a/b/c")));
  EXPECT_FALSE(std::filesystem::exists(path("a")));
  EXPECT_TRUE(make_clips_dir(path("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
  EXPECT_TRUE(check_clips_dir(path("a/b/c")));

  std::ofstream(path("file")) << "x";
  for (const std::string& bad : {path("file"), path("file/under")}) {
    Status refused = check_clips_dir(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "the clips folder " + bad + " cannot be used");
    EXPECT_FALSE(make_clips_dir(bad)) << bad;
  }
}

// A pending clip's path read back from a file is written only when it names
// a clip file directly in the clips folder.
TEST(ClipName, APathMustNameAClipFileInTheFolder) {
  struct Case {
    std::string path, dir;
    bool inside;
  } cases[] = {
      {"/c/20261215T104105Z-door.flac", "/c", true},
      {"/c/x.wav", "/c/", true},
      {"/c/./x.wav", "/c", true},
      {"/c/../x.flac", "/c", false},
      {"/c/sub/x.flac", "/c", false},
      {"/etc/x.flac", "/c", false},
      {"/c/x.json", "/c", false},
      {"/c/.x.flac", "/c", false},
      {"/c/", "/c", false},
      {"", "/c", false},
      {"/c/x.flac", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clip_path_inside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
  }
}

}  // namespace
}  // namespace auralith::testing
