// The final save and its rescue file: where the audio goes when the output
// cannot be written, and what the failure then says.

#include "serve/final_save.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "readers/export.h"
#include "serve/test_support.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Two channels, so the six samples pushed by the fixture form three whole frames.
const StreamFormat kFormat{8000, 2, SampleFormat::I16};

// 2026-12-15 05:48:11 UTC
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::seconds(1797313691));

// The order of the result is the order in which a rescue tries the places. Both state directories
// get an auralith subdirectory, while the temporary one is used as it is, with /tmp when none is
// given.
TEST(RescueDirectories, StateDirectoryFirstThenTheTemporaryOne) {
  struct Case {
    RescuePlaces places;
    std::vector<std::string> dirs;
  };
  // A trailing slash must not lead to a doubled one. When the state directory is already
  // /home/u/.local/state, both state candidates are the same path, which is listed once.
  const Case cases[] = {
      // A state directory that cannot be written falls through to the usual one.
      {{"/state", "/home/u", "/scratch"},
       {"/state/auralith", "/home/u/.local/state/auralith", "/scratch"}},
      {{"/state/", "/home/u", std::nullopt},
       {"/state/auralith", "/home/u/.local/state/auralith", "/tmp"}},
      {{"/state", std::nullopt, std::nullopt}, {"/state/auralith", "/tmp"}},
      {{"/home/u/.local/state", "/home/u", "/tmp/"}, {"/home/u/.local/state/auralith", "/tmp"}},
      // A relative XDG_STATE_HOME is to be ignored.
      {{"state", "/home/u/", std::nullopt}, {"/home/u/.local/state/auralith", "/tmp"}},
      {{std::nullopt, "/home/u", "/scratch/"}, {"/home/u/.local/state/auralith", "/scratch"}},
      {{std::nullopt, std::nullopt, std::nullopt}, {"/tmp"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rescue_directories(c.places), c.dirs);
}

TEST(RescueFileName, OutputStemAndUtcTime) {
  EXPECT_EQ(rescue_file_name("capture.wav", kWhen), "capture-rescued-20261215T054811Z.wav");
  EXPECT_EQ(rescue_file_name("/srv/rec/meeting.wav", kWhen),
            "meeting-rescued-20261215T054811Z.wav");
  EXPECT_EQ(rescue_file_name("/dev/full", kWhen), "full-rescued-20261215T054811Z.wav");
  // A path that ends in a slash or is empty has no file name to take a stem from, so the name
  // falls back to capture.
  EXPECT_EQ(rescue_file_name("out/", kWhen), "capture-rescued-20261215T054811Z.wav");
  EXPECT_EQ(rescue_file_name("", kWhen), "capture-rescued-20261215T054811Z.wav");
}

// Binary mode keeps the bytes as they are. A file that cannot be opened yields an empty string,
// which then differs from the expected WAV bytes.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// GoogleTest builds a new fixture object for each test, so samples pushed in one test are not in
// the ring of the next.
class FinalSaveTest : public ::testing::Test {
 protected:
  FinalSaveTest() {
    // Six samples stay below the ring's capacity of 8, so none is overwritten. All values differ,
    // so a lost or swapped sample changes the bytes.
    const int16_t samples[] = {1, -2, 3, -4, 5, -6};
    ring_.push_slice(std::span<const int16_t>(samples));
  }

  // What a save of the ring to `path` writes, to compare a rescue against.
  std::string expected_bytes() {
    std::string p = dir_.file("expected.wav");
    // The reference comes from the ordinary WAV writer, so the tests prove that a rescue equals a
    // normal save, not that the WAV layout itself is right.
    EXPECT_TRUE(write_full_wav<int16_t>(ring_, p, kFormat).ok());
    std::string bytes = read_all(p);
    fs::remove(p);
    return bytes;
  }

  TempDir dir_;
  Recorder<int16_t> ring_{8};
};

TEST_F(FinalSaveTest, WritableOutputIsSavedAndNothingIsRescued) {
  // Neither directory exists beforehand, so finding one afterwards would show that a rescue had
  // been started.
  RescuePlaces places{dir_.file("state"), std::nullopt, dir_.file("tmp")};
  SaveOutcome out = save_ring<int16_t>(ring_, dir_.file("out.wav"), kFormat, places, kWhen);
  ASSERT_TRUE(out.status.ok()) << out.status.error().report();
  EXPECT_EQ(out.saved_to, dir_.file("out.wav"));
  EXPECT_FALSE(fs::exists(dir_.file("state")));
  EXPECT_FALSE(fs::exists(dir_.file("tmp")));
}

TEST_F(FinalSaveTest, FailedOutputGoesToANewFileInTheStateDirectory) {
  const std::string expected = expected_bytes();
  // The directory gone is never created, so opening the output fails with error 2, the cause
  // expected below.
  const std::string output = dir_.file("gone/out.wav");
  RescuePlaces places{dir_.file("state/deeper"), std::nullopt, dir_.file("tmp")};
  const std::string dir = dir_.file("state/deeper/auralith");

  // The first rescue creates the directories, private to the user; a second
  // one in the same second takes a new name instead of replacing the first.
  for (const char* name :
       {"/out-rescued-20261215T054811Z.wav", "/out-rescued-20261215T054811Z-2.wav"}) {
    // Both passes use the same kWhen, so the second meets the name taken by the first and must add
    // -2.
    SaveOutcome out = save_ring<int16_t>(ring_, output, kFormat, places, kWhen);
    // This has to be an ASSERT, since saved_to is dereferenced further down.
    ASSERT_EQ(out.saved_to, dir + name);
    // A successful rescue still counts as a failed save: the status keeps the output's error and
    // its message adds where the audio went.
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().message(), "failed to write WAV file at " + output +
                                                "; the recording was saved to " + dir + name +
                                                " instead");
    EXPECT_EQ(out.status.error().causes(),
              std::vector<std::string>{"No such file or directory (os error 2)"});
    EXPECT_EQ(read_all(*out.saved_to), expected);
    // A recording is private, whatever the umask.
    EXPECT_EQ(fs::status(*out.saved_to).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir_.file("tmp")));
}

TEST_F(FinalSaveTest, StateDirectoryUnusableFallsBackToTheTemporaryDirectory) {
  // A plain file stands where a directory is needed, so auralith cannot be created below it.
  // Unlike missing permissions, this also stops a test run as root.
  std::ofstream(dir_.file("a-file")) << "x";
  const std::string expected = expected_bytes();
  RescuePlaces places{dir_.file("a-file"), std::nullopt, dir_.file("tmp")};
  SaveOutcome out = save_ring<int16_t>(ring_, dir_.file("gone/out.wav"), kFormat, places, kWhen);
  ASSERT_EQ(out.saved_to, dir_.file("tmp/out-rescued-20261215T054811Z.wav"));
  EXPECT_EQ(read_all(*out.saved_to), expected);
}

// A set XDG_STATE_HOME that cannot hold the rescue does not skip the usual
// state directory under HOME.
TEST_F(FinalSaveTest, UnusableXdgStateHomeFallsThroughToTheHomeStateDirectory) {
  std::ofstream(dir_.file("a-file")) << "x";
  const std::string expected = expected_bytes();
  // All three candidates are present: the first fails on the plain file and the second works, so
  // the temporary directory must stay uncreated.
  RescuePlaces places{dir_.file("a-file"), dir_.file("home"), dir_.file("tmp")};
  SaveOutcome out = save_ring<int16_t>(ring_, dir_.file("gone/out.wav"), kFormat, places, kWhen);
  ASSERT_EQ(out.saved_to, dir_.file("home/.local/state/auralith/out-rescued-20261215T054811Z.wav"));
  EXPECT_EQ(read_all(*out.saved_to), expected);
  EXPECT_FALSE(fs::exists(dir_.file("tmp")));
}

TEST_F(FinalSaveTest, NowhereToRescueReportsTheOutputFailureAndThePlacesTried) {
  std::ofstream(dir_.file("a-file")) << "x";
  // Both candidates lie below the plain file, so each fails with error 20 and no place is left.
  RescuePlaces places{dir_.file("a-file"), std::nullopt, dir_.file("a-file/tmp")};
  const std::string output = dir_.file("gone/out.wav");
  SaveOutcome out = save_ring<int16_t>(ring_, output, kFormat, places, kWhen);
  EXPECT_FALSE(out.saved_to.has_value());
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().message(), "failed to write WAV file at " + output);
  // The output's own error comes first. The failed rescue adds a single cause that lists each
  // directory with its error, in the order tried.
  EXPECT_EQ(out.status.error().causes(),
            (std::vector<std::string>{
                "No such file or directory (os error 2)",
                "no rescue file could be written either (" + dir_.file("a-file/auralith") +
                    ": Not a directory (os error 20); " + dir_.file("a-file/tmp") +
                    ": Not a directory (os error 20))"}));
}

TEST_F(FinalSaveTest, EmptyRingIsNoCaseForARescue) {
  Recorder<int16_t> empty(8);
  RescuePlaces places{dir_.file("state"), std::nullopt, dir_.file("tmp")};
  // The output path is unwritable too, yet the error must name the missing samples, and no state
  // directory may appear.
  SaveOutcome out = save_ring<int16_t>(empty, dir_.file("gone/out.wav"), kFormat, places, kWhen);
  EXPECT_FALSE(out.saved_to.has_value());
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().message(), "no audio samples were captured");
  EXPECT_FALSE(fs::exists(dir_.file("state")));
}

}  // namespace
}  // namespace auralith
