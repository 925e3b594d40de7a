/*
 * Exports rings to WAV files and holds each result against something that knows the right answer:
 * the one-shot in-memory encoder, the sox program, or the exact error text and causes. A test
 * usually fills a ring through fill(), which pushes generated samples and hands back the ones the
 * ring must still hold, then calls write_full_wav and looks at the file. Apart from the device
 * test, files live in the fixture's scratch directory, whose entries some tests count to show that
 * nothing else was left there.
 */
#include "readers/export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codec/encode.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"
#include "support/shell_output.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;

// The stream format of a ring of S at the given rate and channel count.
template <RingSampleType S>
StreamFormat stream_of(const Recorder<S>&, uint32_t rate, uint16_t channels) {
  // The ring is passed so that S can be deduced; its contents are not read.
  return {rate, channels, SampleTraits<S>::format};
}
using Bytes = std::vector<uint8_t>;

class ExportTest : public testing::ScratchDirTest {};
using testing::read_file_bytes;
using testing::shell_output;
using testing::write_file;

template <class S>
S sample_value(uint64_t i) {
  if constexpr (std::is_same_v<S, float>) {
    // i % 401 runs over 0..400, so the values run from -200/150 = -1.33 to 1.33; those with i %
    // 401 below 50 or above 350 lie outside -1..1. The cast to int64_t must come before the
    // subtraction, since in uint64_t 0 - 200 would wrap to a huge number.
    return static_cast<float>(static_cast<int64_t>(i % 401) - 200) / 150.0f;  // some clamped
  } else {
    // Keeps the low 16 bits of the product: sample 1 is 31153, and sample 2 is 62306 as uint16_t
    // or -3230 as int16_t. The multiplier is odd, so 65536 samples in a row all differ and a file
    // that starts at the wrong sample does not match.
    return static_cast<S>(i * 2654435761u);
  }
}

// A ring of `capacity` that received samples 0 .. pushed - 1, in blocks of
// `block`; returns the stored samples oldest first.
template <class S>
std::vector<S> fill(Recorder<S>& r, uint64_t pushed, uint64_t block) {
  std::vector<S> all;
  for (uint64_t i = 0; i < pushed; ++i) all.push_back(sample_value<S>(i));
  // block must not be 0, or off would never advance. The last push takes what is left: 13 samples
  // in blocks of 3 end with a push of one.
  for (uint64_t off = 0; off < pushed; off += block) {
    r.push_slice(std::span<const S>(all).subspan(off, std::min(block, pushed - off)));
  }
  // Holds for a ring that was empty at the start: 13 samples pushed into a ring of 8 leave the
  // last 8, samples 5 to 12.
  const uint64_t kept = std::min<uint64_t>(pushed, r.capacity());
  return std::vector<S>(all.end() - static_cast<ptrdiff_t>(kept), all.end());
}

template <class S>
void expect_export_matches(const std::string& p, uint64_t capacity, uint64_t pushed, uint64_t block,
                           uint16_t channels) {
  SCOPED_TRACE(::testing::Message() << SampleTraits<S>::label << " cap " << capacity << " pushed "
                                    << pushed << " ch " << channels);
  Recorder<S> r(capacity);
  auto stored = fill(r, pushed, block);
  auto st = write_full_wav(r, p, stream_of(r, 48000, channels));
  ASSERT_TRUE(st.ok()) << st.error().report();
  // The encoder gets the samples already in order and in one call, so it knows nothing of the wrap
  // or of the export's chunks.
  auto expected = write_wav_bytes<S>(48000, channels, stored);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(read_file_bytes(p), *expected);
}

// Not yet full, full with head inside, full with head 0, and rings large
// enough that the export streams many write chunks across the wrap point.
TEST_F(ExportTest, OldestFirstForEveryFillState) {
  // One path serves all the cases, so from the second on each export replaces a file. The first
  // case of 1200000 samples is shorter than the float file before it, so a left-over tail would
  // show.
  const std::string p = path("out.wav");
  expect_export_matches<int16_t>(p, 8, 5, 5, 1);
  expect_export_matches<uint16_t>(p, 8, 6, 4, 2);  // never the silence beyond len
  // The oldest sample sits at 13 mod 8 = 5, so the file must take slots 5 to 7 and then 0 to 4.
  expect_export_matches<int16_t>(p, 8, 13, 3, 1);
  expect_export_matches<uint16_t>(p, 8, 16, 4, 2);
  // A single push longer than the ring: of its 11 samples the last 8 must stay.
  expect_export_matches<float>(p, 8, 11, 11, 1);
  expect_export_matches<float>(p, 900000, 1500001 - 1, 4096, 2);
  // 4099 does not divide the capacity, so a push straddles the end of the storage; the oldest
  // sample ends up at 2000000 - 1200000 = 800000.
  expect_export_matches<uint16_t>(p, 1200000, 2000000, 4099, 1);
  expect_export_matches<int16_t>(p, 1200000, 2000001, 4099, 1);
}

// A float ring that never held a sample outside -1..1 is written without
// the clamp; once one has been pushed, even if it was overwritten since,
// every chunk is checked again.
TEST_F(ExportTest, F32InRangeRingIsWrittenAsStoredAndLaterClampedWhenNeeded) {
  const std::string p = path("f32.wav");
  // Room for 524288 samples, and two blocks of 300000 go in: the second push overwrites the oldest
  // 75712.
  Recorder<float> r(1 << 19);
  std::vector<float> block(300000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = std::sin(i * 0.001f);
  // The first block's copies of these three values get overwritten, but the second block's stay in
  // the ring. The files are compared as bytes, since a NaN is not equal to itself.
  block[7] = std::numeric_limits<float>::quiet_NaN();
  block[8] = -1.0f;
  block[9] = 1.0f;
  r.push_slice(block);
  r.push_slice(block);  // wraps
  auto expect_file_matches_ring = [&] {
    std::vector<float> stored;
    // Reads the ring by hand, from the oldest sample at head and round the end of the storage.
    for (uint64_t i = 0; i < r.len(); ++i)
      stored.push_back(r.samples()[(r.head() + i) % r.capacity()]);
    ASSERT_TRUE(write_full_wav(r, p, stream_of(r, 48000, 1)).ok());
    EXPECT_EQ(read_file_bytes(p), *write_wav_bytes<float>(48000, 1, stored));
  };
  expect_file_matches_ring();
  std::vector<float> loud(1000, 0.5f);
  loud[500] = 3.0f;
  r.push_slice(loud);
  expect_file_matches_ring();
}

TEST_F(ExportTest, EmptyRingTouchesNoFile) {
  Recorder<float> r(16);
  const std::string existing = path("keep.wav");
  write_file(existing, "old");
  // Tried on a file that exists and on one that does not: the first must keep its content and the
  // second must not come into being.
  for (const std::string& p : {existing, path("new.wav")}) {
    auto st = write_full_wav(r, p, stream_of(r, 48000, 1));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "no audio samples were captured");
  }
  EXPECT_EQ(read_file_bytes(existing), (Bytes{'o', 'l', 'd'}));
  EXPECT_FALSE(fs::exists(path("new.wav")));
  // keep.wav is the one entry allowed, which also rules out a temporary left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ExportTest, PartialFrameIsRefusedBeforeTheFileIsTouched) {
  Recorder<int16_t> r(16);
  // 5 samples over 2 channels leave half a frame.
  fill(r, 5, 5);
  auto st = write_full_wav(r, path("x.wav"), stream_of(r, 48000, 2));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "The number of samples written is not a multiple of the number of channels.");
  EXPECT_FALSE(fs::exists(path("x.wav")));
}

TEST_F(ExportTest, MissingDirectoryNamesThePathAndTheSystemError) {
  Recorder<int16_t> r(4);
  // The ring needs samples, or the export would fail as empty instead of on the path.
  fill(r, 2, 2);
  const std::string p = path("missing/dir/out.wav");
  auto st = write_full_wav(r, p, stream_of(r, 48000, 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to write WAV file at " + p);
  EXPECT_EQ(st.error().causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
}

// The check before recording gives the very failure the save would give.
TEST_F(ExportTest, OutputCheckFailsAsTheSaveWould) {
  fs::create_directories(dir_ / "a-directory");
  struct Case {
    std::string path;
    std::vector<std::string> causes;  // empty: fine
  };
  const Case cases[] = {
      {path("fine.wav"), {}},
      {path("missing/dir/out.wav"), {"No such file or directory (os error 2)"}},
      {path("a-directory"), {"Is a directory (os error 21)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Runs before the save on the same path, so that the two failures can be compared whole,
    // message and causes.
    Status checked = check_wav_output(c.path);
    if (c.causes.empty()) {
      EXPECT_TRUE(checked.ok());
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(), "failed to write WAV file at " + c.path);
    EXPECT_EQ(checked.error().causes(), c.causes);

    Recorder<int16_t> r(4);
    fill(r, 2, 2);
    Status saved = write_full_wav(r, c.path, stream_of(r, 48000, 1));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), checked.error());
  }
  // A check that succeeds must leave no file behind.
  EXPECT_FALSE(fs::exists(path("fine.wav")));
}

TEST_F(ExportTest, PathIsShownAsLossyUtf8) {
  Recorder<int16_t> r(4);
  fill(r, 2, 2);
  // The byte 0xFF occurs in no valid UTF-8 text, so the message must show U+FFFD, the bytes EF BF
  // BD, in its place. The directory does not exist, which makes the save fail and print the path.
  const std::string p = path("no\xff/out.wav");
  auto st = write_full_wav(r, p, stream_of(r, 48000, 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to write WAV file at " + path("no\xEF\xBF\xBD/out.wav"));
}

TEST_F(ExportTest, DeviceTargetIsWrittenInPlace) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Recorder<float> r(4);
  fill(r, 4, 4);
  // /dev/full can be opened but fails writes with ENOSPC, so the error comes from the writing and
  // not from the opening.
  auto st = write_full_wav(r, "/dev/full", stream_of(r, 48000, 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to write WAV file at /dev/full");
  EXPECT_EQ(st.error().causes(), std::vector<std::string>{"No space left on device (os error 28)"});
  // /dev/null is a device too: a success must not try to replace it.
  EXPECT_TRUE(write_full_wav(r, "/dev/null", stream_of(r, 48000, 1)).ok());
  // Had a finished file been renamed over the device, a regular file would stand here.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(ExportTest, SymlinkIsFollowedAndKept) {
  Recorder<int16_t> r(4);
  auto stored = fill(r, 4, 4);
  write_file(path("target.wav"), "old");
  fs::create_symlink(path("target.wav"), path("link.wav"));
  ASSERT_TRUE(write_full_wav(r, path("link.wav"), stream_of(r, 8000, 1)).ok());
  // A rename onto the link's own path would turn it into a regular file; the new content has to
  // land in the target.
  EXPECT_EQ(fs::read_symlink(path("link.wav")), path("target.wav"));
  EXPECT_EQ(read_file_bytes(path("target.wav")), *write_wav_bytes<int16_t>(8000, 1, stored));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(ExportTest, ReplacedFileKeepsItsPermissions) {
  Recorder<int16_t> r(4);
  fill(r, 4, 4);
  const std::string p = path("perm.wav");
  write_file(p, "old");
  // A new file under the usual umask of 022 would get 0644, so finding 0640 afterwards means the
  // mode was carried over.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(write_full_wav(r, p, stream_of(r, 8000, 1)).ok());
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // 07777 drops the file type bits from st_mode and keeps the permissions with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// An export that fails half-way (here: the file size limit) leaves the
// previous file as it was and no temporary behind.
TEST_F(ExportTest, FailureHalfWayKeepsTheExistingFile) {
  const std::string p = path("capture.wav");
  write_file(p, "previous recording");
  // 1048576 floats take 4 MiB, far above the 65536-byte limit set below, so the export is cut off
  // part-way.
  Recorder<float> r(1 << 20);
  fill(r, 1 << 20, 1 << 20);
  // The limit and the ignored signal stay in the child process, so the test runner goes on without
  // them.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // By default SIGXFSZ would kill the child at the limit; when it is ignored, the write fails with
  // EFBIG, which the export can report. The child gives its verdict as an exit code, because gtest
  // failures recorded there would not reach the parent, and leaves by _exit so that no fixture
  // teardown runs in it.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      1 << 16, 1 << 16
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = write_full_wav(r, p, stream_of(r, 48000, 1));
    const bool right =
        !st.ok() && st.error().message() == "failed to write WAV file at " + p &&
        st.error().causes() == std::vector<std::string>{"File too large (os error 27)"};
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the export did not fail as expected";
  EXPECT_EQ(read_file_bytes(p), Bytes(std::string_view("previous recording").begin(),
                                      std::string_view("previous recording").end()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// ---- an independent reader: sox ----

template <class S>
void check_with_sox(ExportTest& t, uint16_t channels) {
  SCOPED_TRACE(::testing::Message() << SampleTraits<S>::label << " " << channels << "ch");
  const std::string p = t.path("sox.wav");
  // Room for 40 frames and 70 pushed, so the export starts 30 frames into the storage. Blocks of 7
  // samples split frames when there are 2, 3 or 6 channels.
  Recorder<S> r(channels * 40);
  auto stored = fill(r, channels * 70, 7);
  ASSERT_TRUE(write_full_wav(r, p, stream_of(r, 22050, channels)).ok());

  EXPECT_EQ(shell_output("sox --i -c " + p), std::to_string(channels) + "\n");
  EXPECT_EQ(shell_output("sox --i -r " + p), "22050\n");
  // sox counts samples per channel here, hence 40 whatever the channel count.
  EXPECT_EQ(shell_output("sox --i -s " + p), std::to_string(40) + "\n");  // frames
  const bool is_float = std::is_same_v<S, float>;
  EXPECT_EQ(shell_output("sox --i -b " + p), is_float ? "32\n" : "16\n");
  EXPECT_EQ(shell_output("sox --i -e " + p),
            is_float ? "Floating Point PCM\n" : "Signed Integer PCM\n");

  // The samples as sox decodes them, scaled to -1..1 as doubles. sox works
  // in 32-bit integers inside, so compare with a tolerance far below one
  // 16-bit step.
  const std::string raw = shell_output("sox " + p + " -t raw -e floating-point -b 64 -");
  // Must hold before the loop, which reads 8 bytes of raw for each stored sample.
  ASSERT_EQ(raw.size(), stored.size() * 8);
  for (size_t i = 0; i < stored.size(); ++i) {
    double got;
    std::memcpy(&got, raw.data() + 8 * i, 8);
    double want;
    if constexpr (std::is_same_v<S, float>) {
      // The export clamps, so a stored 1.33 must come back as 1.0.
      want = std::clamp(static_cast<double>(stored[i]), -1.0, 1.0);
    } else if constexpr (std::is_same_v<S, uint16_t>) {
      // Unsigned silence, 32768, becomes 0, and a stored 0 becomes -1.0.
      want = (static_cast<int>(stored[i]) - 32768) / 32768.0;
    } else {
      want = stored[i] / 32768.0;
    }
    ASSERT_NEAR(got, want, 1e-6) << "sample " << i;
  }
}

TEST_F(ExportTest, SoxDecodesEveryTypeAndLayout) {
  if (!testing::have_program("sox")) GTEST_SKIP() << "sox is not installed";
  for (uint16_t ch : {1, 2, 3, 6}) {
    check_with_sox<float>(*this, ch);
    check_with_sox<int16_t>(*this, ch);
    check_with_sox<uint16_t>(*this, ch);
  }
}

}  // namespace
}  // namespace auralith
