// RingFile, the sync thread and the recovered-file names against a real file
// system: what a new ring file looks like on disk, what serve may replace and
// what it must not, the lock, and a disk without room.

#include "ring/ring_file.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "readers/export.h"
#include "readers/ring_file_recovery.h"
#include "ring/recorder.h"
#include "ring/ring_file_sync.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

class RingFileTest : public testing::ScratchDirTest {
 protected:
  // A new 1-channel i16 ring of `capacity` samples at `p`.
  static RingFile created(const std::string& p, uint64_t capacity) {
    Result<RingFile> file = RingFile::open(p, true);
    EXPECT_TRUE(file) << file.error().report();
    Status made = file->recreate({{8000, 1, SampleFormat::I16}, capacity, "default"});
    EXPECT_TRUE(made) << made.error().report();
    return std::move(*file);
  }
};

TEST_F(RingFileTest, NewFileHasItsBlocksReservedAndHoldsNothingToLose) {
  const std::string p = path("ring");
  RingFile file = created(p, 100000);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kRingFileHeaderSize + 200000);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kRingFileHeaderSize + 200000)
      << "the blocks were not reserved";
  ASSERT_NE(file.samples(), nullptr);

  Result<RingFileHeader> header = file.read_header();
  ASSERT_TRUE(header) << header.error().report();
  EXPECT_FALSE(header->saved);
  EXPECT_EQ(header->counters.len, 0u);
  Result<std::optional<RingFileHeader>> found = file.inspect();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value()) << "an empty ring holds nothing to save";
}

// Stores through the mapping and the counter writer reach the file without
// any write call, and an unsaved ring is then what inspect reports.
TEST_F(RingFileTest, StoresThroughTheMappingAreTheFile) {
  const std::string p = path("ring");
  RingFile file = created(p, 8);
  ByteBuffer samples = file.take_samples();
  ASSERT_EQ(samples.size(), 16u);
  const int16_t block[3] = {7, -8, 9};
  RingFileCounterWriter writer(file.live());
  writer.begin_push(3);
  std::memcpy(samples.data(), block, sizeof block);
  writer.commit(3, 3, 3);

  const std::string bytes = read_file(p);
  ASSERT_EQ(bytes.size(), kRingFileHeaderSize + 16);
  EXPECT_EQ(std::memcmp(bytes.data() + kRingFileHeaderSize, block, sizeof block), 0);

  Result<std::optional<RingFileHeader>> found = file.inspect();
  ASSERT_TRUE(found) << found.error().report();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->counters, (RingCounters{8, 3, 3, 3, 0.0f}));
  EXPECT_EQ((*found)->source_label, "default");

  ASSERT_TRUE(file.mark_saved());
  found = file.inspect();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
}

TEST_F(RingFileTest, SecondOpenWhileHeldIsRefused) {
  const std::string p = path("ring");
  RingFile first = created(p, 8);
  Result<RingFile> second = RingFile::open(p, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "ring file " + p + " is in use by another process");
}

TEST_F(RingFileTest, OpenRefusesWhatIsNoRegularFile) {
  Result<RingFile> dir = RingFile::open(dir_.string(), true);
  ASSERT_FALSE(dir);
  Result<RingFile> missing = RingFile::open(path("absent"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to open ring file " + path("absent"));
  EXPECT_EQ(missing.error().causes().at(0), "No such file or directory (os error 2)");
}

// Someone else's file at the ring path is reported, not treated as empty.
TEST_F(RingFileTest, ForeignFileIsNoRingAndStaysUntouched) {
  const std::string p = path("notes.txt");
  write_file(p, "my notes");
  Result<RingFile> file = RingFile::open(p, true);
  ASSERT_TRUE(file);
  Result<std::optional<RingFileHeader>> found = file->inspect();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "not a ring file: it does not start with the ring file signature");
  EXPECT_EQ(read_file(p), "my notes");
}

// A run stopped while creating its file leaves a saved header over a short
// file: nothing to lose there, so the next run may replace it.
TEST_F(RingFileTest, SavedHeaderOverADamagedFileMayBeReplaced) {
  const std::string p = path("ring");
  const auto header = encode_ring_file_header({{8000, 1, SampleFormat::F32}, 1000, ""}, true);
  write_file(p, std::string(reinterpret_cast<const char*>(header.data()), header.size()));
  Result<RingFile> file = RingFile::open(p, true);
  ASSERT_TRUE(file);
  Result<std::optional<RingFileHeader>> found = file->inspect();
  ASSERT_TRUE(found) << found.error().report();
  EXPECT_FALSE(found->has_value());
  EXPECT_FALSE(file->read_header()) << "the file itself is still truncated";
}

// A file size limit the ring file would pass fails at creation with a
// message that names the limit (a full disk fails at the same point).
TEST_F(RingFileTest, NoRoomFailsAtCreation) {
  const std::string p = path("ring");
  const std::string report_path = path("report");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      1 << 20, 1 << 20
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Result<RingFile> file = RingFile::open(p, true);
    if (!file) ::_exit(2);
    Status made = file->recreate({{48000, 2, SampleFormat::F32}, 10'000'000, ""});
    std::ofstream(report_path) << (made ? std::string("created") : made.error().report());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(report_path),
            "Error: the ring file " + p +
                " needs 40004096 bytes, more than the file size limit allows (ulimit -f)\n\n"
                "Caused by:\n    File too large (os error 27)\n");
  Result<RingFile> again = RingFile::open(p, true);
  ASSERT_TRUE(again);
  Result<std::optional<RingFileHeader>> found = again->inspect();
  ASSERT_TRUE(found) << found.error().report();
  EXPECT_FALSE(found->has_value()) << "what is left may be replaced";
}

TEST_F(RingFileTest, RecreateReplacesASavedRingWithTheNewFormat) {
  const std::string p = path("ring");
  {
    RingFile file = created(p, 8);
    ASSERT_TRUE(file.mark_saved());
  }
  Result<RingFile> file = RingFile::open(p, true);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->recreate({{44100, 2, SampleFormat::F32}, 20, "x"}));
  Result<RingFileHeader> header = file->read_header();
  ASSERT_TRUE(header) << header.error().report();
  EXPECT_EQ(header->format.sample_format, SampleFormat::F32);
  EXPECT_EQ(header->capacity, 20u);
  EXPECT_EQ(fs::file_size(p), kRingFileHeaderSize + 80);
  EXPECT_EQ(read_file(p).substr(kRingFileHeaderSize), std::string(80, '\0'));
}

TEST_F(RingFileTest, SyncThreadFlushesEveryIntervalAndStopsPromptly) {
  RingFile file = created(path("ring"), 8);
  Result<RingFileSync> sync = RingFileSync::start(file.fd(), std::chrono::milliseconds(20));
  ASSERT_TRUE(sync);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sync->flushes() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(sync->flushes(), 3u);
  EXPECT_EQ(sync->failures(), 0u);

  Result<RingFileSync> slow = RingFileSync::start(file.fd(), std::chrono::hours(1));
  ASSERT_TRUE(slow);
  const auto before = std::chrono::steady_clock::now();
  slow->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(RecoveredPath, BesideTheOutputWithTheUtcTime) {
  const auto t = std::chrono::system_clock::from_time_t(1797313691);  // 2026-12-15 05:48:11 UTC
  EXPECT_EQ(recovered_path("capture.wav", t), "capture-recovered-20261215T054811Z.wav");
  EXPECT_EQ(recovered_path("/srv/rec/meeting.WAV", t),
            "/srv/rec/meeting-recovered-20261215T054811Z.wav");
  EXPECT_EQ(recovered_path("talk.flac", t), "talk-recovered-20261215T054811Z.wav");
  EXPECT_EQ(recovered_path("out", t), "out-recovered-20261215T054811Z.wav");
  EXPECT_EQ(recovered_path("dir.d/out", t), "dir.d/out-recovered-20261215T054811Z.wav");
  EXPECT_EQ(recovered_path(".hidden", t), ".hidden-recovered-20261215T054811Z.wav");
}

TEST_F(RingFileTest, ClaimedRecoveredPathNeverReplacesAFile) {
  const auto t = std::chrono::system_clock::from_time_t(1797313691);
  const std::string output = path("capture.wav");
  const std::string first = recovered_path(output, t);
  write_file(first, "older recovery");
  Result<std::string> claimed = claim_recovered_path(output, t);
  ASSERT_TRUE(claimed) << claimed.error().report();
  EXPECT_EQ(*claimed, path("capture-recovered-20261215T054811Z-2.wav"));
  EXPECT_EQ(read_file(first), "older recovery");
  EXPECT_TRUE(fs::exists(*claimed));
  Result<std::string> next = claim_recovered_path(output, t);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, path("capture-recovered-20261215T054811Z-3.wav"));
}

template <class S>
class RingFileRecorder : public RingFileTest {
 protected:
  static S value(uint64_t i) {
    if constexpr (std::is_same_v<S, float>) {
      return static_cast<float>(static_cast<int64_t>(i % 301) - 150) / 100.0f;  // some clamped
    } else {
      return static_cast<S>(i * 40503u);
    }
  }
  // Pushes blocks of 2-channel samples numbered on from `next`.
  static void push(Recorder<S>& r, uint64_t& next, uint64_t n) {
    std::vector<S> block(n);
    for (S& v : block) v = value(next++);
    r.push_slice(block);
  }
};

using SampleTypes = ::testing::Types<float, int16_t, uint16_t>;
TYPED_TEST_SUITE(RingFileRecorder, SampleTypes);

// A ring kept in a file saves exactly the bytes of the same ring in memory;
// a recovery after its process ended gives them too, and one after a push
// that stopped half way gives them less the samples that push overwrote.
TYPED_TEST(RingFileRecorder, SavesAndRecoversTheBytesOfTheRingInMemory) {
  using S = TypeParam;
  const StreamFormat format{48000, 2, SampleTraits<S>::format};
  const std::string ring_path = this->path("ring");
  Recorder<S> memory(1000);
  uint64_t next_memory = 0;
  uint64_t next_file = 0;
  {
    Result<RingFile> file = RingFile::open(ring_path, true);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->recreate({format, 1000, "mic:test"}));
    Recorder<S> in_file(std::make_shared<RingFile>(std::move(*file)));
    for (uint64_t n : {300, 300, 2, 398, 600, 1200, 250}) {
      this->push(memory, next_memory, n);
      this->push(in_file, next_file, n);
    }
    EXPECT_EQ(in_file.counters(), memory.counters());
    ASSERT_TRUE(write_full_wav(memory, this->path("memory.wav"), format));
    ASSERT_TRUE(write_full_wav(in_file, this->path("file.wav"), format));
    EXPECT_TRUE(read_file(this->path("file.wav")) == read_file(this->path("memory.wav")));
  }  // the process "ends": the file is closed and unlocked, its counters stay

  Result<RecoveredRing> recovered = recover_ring_file(ring_path, this->path("recovered.wav"));
  ASSERT_TRUE(recovered) << recovered.error().report();
  EXPECT_TRUE(read_file(this->path("recovered.wav")) == read_file(this->path("memory.wav")));
  RingCounters without_peak = memory.counters();
  without_peak.peak_level = 0.0f;  // not kept in the file
  EXPECT_EQ(recovered->counters, without_peak);
  EXPECT_EQ(recovered->source_label, "mic:test");
  EXPECT_EQ(recovered->format, format);

  // What a kill during the copy of a 40-sample push leaves: the push
  // announced, 10 of its samples over the oldest ones, no commit.
  const RingCounters c = memory.counters();
  const int fd = ::open(ring_path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const int reader = ::open(ring_path.c_str(), O_RDONLY);
  uint64_t commit = 0;
  ASSERT_EQ(::pread(reader, &commit, 8, ring_file_offset::kLive), 8);
  ::close(reader);
  const uint64_t pending = ring_file_checked_word(40, static_cast<uint32_t>(commit));
  ASSERT_EQ(::pwrite(fd, &pending, 8, ring_file_offset::kLive + 8), 8);
  const std::vector<S> partial(10, this->value(999'999));
  ASSERT_EQ(::pwrite(fd, partial.data(), 10 * sizeof(S),
                     static_cast<off_t>(kRingFileHeaderSize + c.head * sizeof(S))),
            static_cast<ssize_t>(10 * sizeof(S)));
  ::close(fd);
  recovered = recover_ring_file(ring_path, this->path("cut.wav"));
  ASSERT_TRUE(recovered) << recovered.error().report();
  ASSERT_TRUE(write_ring_wav<S>({memory.samples(), 1000}, (c.head + 40) % 1000, 960,
                                this->path("expected.wav"), format));
  EXPECT_TRUE(read_file(this->path("cut.wav")) == read_file(this->path("expected.wav")));
  EXPECT_EQ(recovered->counters.len, 960u);
}

}  // namespace
}  // namespace auralith
