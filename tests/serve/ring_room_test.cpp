// Room for the ring: the refusal's sentence, the sizes it names, and the
// ring saved when an exception unwinds through serve.

#include "serve/ring_room.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/run_facts.h"
#include "ring/recorder.h"
#include "serve/ring_save_on_throw.h"
#include "serve/test_support.h"

namespace auralith {
namespace {

using testing::TempDir;

TEST(DecimalSize, OneDecimalInTheLargestUnitBelowAThousand) {
  // The cases on either side of 1 MB pin the order of rounding and unit choice: 999'949 is 999.949
  // kB and rounds to 999.9 kB, while 999'960 would round to 1000.0 kB and so moves up to 1.0 MB.
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {999'949, "999.9 kB"},
      {999'960, "1.0 MB"},
      {57'600'000'000, "57.6 GB"},
      {23'400'000'000, "23.4 GB"},
      {UINT64_MAX, "18.4 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(decimal_size(c.bytes), c.text) << c.bytes;
}

TEST(RingFits, RefusesWithWhatItNeedsAndWhatThereIs) {
  // The need is 5000 × 60 s × 48000 Hz × 2 channels × 2 bytes = 57.6 GB. It is passed in
  // ready-made, so the later change to 0.5 minutes alters the sentence but not the size.
  RingRequest ring{5000, {48000, 2, SampleFormat::I16}, "i16", 57'600'000'000, std::nullopt};
  Status memory = check_ring_fits(ring, {23'400'000'000, ""});
  ASSERT_FALSE(memory.ok());
  EXPECT_EQ(memory.error().report(),
            "Error: a 5000-minute ring of 2ch / 48000 Hz / i16 needs 57.6 GB; this machine has "
            "23.4 GB of memory: use a shorter ring or --ring-file\n");

  ring.ring_minutes = 0.5f;
  ring.ring_file = "/data/ring";
  Status disk = check_ring_fits(ring, {10'000'000'000, "/data/ring"});
  ASSERT_FALSE(disk.ok());
  EXPECT_EQ(disk.error().message(),
            "a 0.5-minute ring of 2ch / 48000 Hz / i16 needs 57.6 GB; the file system of "
            "/data/ring has 10.0 GB free: use a shorter ring or a ring file on a larger disk");

  // Exactly the room there is fits.
  EXPECT_TRUE(check_ring_fits(ring, {57'600'000'000, "/data/ring"}).ok());
}

TEST(RingRoom, MemoryIsTheMachinesAndARingFileCountsTheFileItReplaces) {
  RingRequest ring{1, {48000, 1, SampleFormat::I16}, "i16", 1, std::nullopt};
  Result<RingRoom> memory = room_for(ring);
  ASSERT_TRUE(memory.ok());
  // The expected room is the machine's whole physical memory, not what is free at the moment, so
  // both sides agree however busy the machine is.
  EXPECT_EQ(memory->bytes, static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                               static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(memory->file_system_of, "");

  TempDir dir;
  ring.ring_file = dir.file("ring");
  // Measured before the file exists, as the baseline for the room counted once there is a file to
  // replace.
  Result<RingRoom> empty = room_for(ring);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->file_system_of, dir.file("ring"));
  {
    std::FILE* f = std::fopen(dir.file("ring").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 4; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  Result<RingRoom> with_file = room_for(ring);
  ASSERT_TRUE(with_file.ok());
  // The 4 MiB the old file holds are room too; other writers on the file
  // system move the free space, so allow them some slack.
  EXPECT_GT(with_file->bytes + (64u << 20), empty->bytes + (4u << 20));
  // This bound needs no slack: the old file's own 4 MiB count even if the file system has nothing
  // else free.
  EXPECT_GE(with_file->bytes, 4u << 20);

  // The parent directory does not exist, so there is no file system to ask and the measurement
  // itself fails.
  ring.ring_file = dir.file("missing-directory/ring");
  EXPECT_FALSE(room_for(ring).ok());
  EXPECT_TRUE(check_ring_room({1, {48000, 1, SampleFormat::I16}, "i16", 1, ring.ring_file}).ok())
      << "a room that cannot be measured refuses nothing";
}

// An exception unwinding past the guard saves the ring; an ordinary end
// leaves the save to serve.
TEST(RingSaveOnThrow, SavesTheRingOnlyWhileAnExceptionUnwinds) {
  TempDir dir;
  const StreamFormat format{8000, 1, SampleFormat::I16};
  SharedRecorderPtr<int16_t> ring = make_shared_recorder<int16_t>(100, format);
  const int16_t samples[] = {1, -2, 3, -4};
  ring->lock()->push_slice(std::span<const int16_t>(samples));
  RunFacts facts;
  facts.format = format;
  facts.format_label = "i16";
  facts.output = dir.file("quiet.wav");
  { RingSaveOnThrow<int16_t> guard(ring, facts); }
  EXPECT_FALSE(std::filesystem::exists(dir.file("quiet.wav")));

  facts.output = dir.file("thrown-%Y.wav");
  try {
    // The guard lives inside the try block, so its destructor runs during unwinding, before the
    // handler is entered.
    RingSaveOnThrow<int16_t> guard(ring, facts);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  bool saved = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    // The year in the name is not known here, so the directory is searched. An unexpanded
    // "thrown-%Y.wav" fails the prefix, since '%' stands where the '2' must be.
    if (name.starts_with("thrown-2") && name.ends_with(".wav")) {
      saved = true;
      // A 44-byte WAV header and four 2-byte samples: only what was pushed is saved, not the 100
      // the recorder was made with.
      EXPECT_EQ(std::filesystem::file_size(entry.path()), 44u + 8u);
    }
  }
  EXPECT_TRUE(saved) << "the ring was not saved under the expanded name";
}

}  // namespace
}  // namespace auralith
