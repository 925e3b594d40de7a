// The final save of a ring whose WAV image passes 4 GiB, written for real and
// read back by two independent readers (sox and libsndfile). The ring is a
// full one of untouched zero pages with a few thousand marker samples at its
// newest end, so it costs no memory; the file does cost a few seconds of
// writing, which is why this suite carries the label "long".

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "readers/export.h"
#include "ring/recorder.h"
#include "support/little_endian.h"
#include "support/scratch_dir.h"
#include "support/shell_output.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;

using testing::u32_at;
using testing::u64_at;

// The programs' own messages count here: the checks read what they report.
std::string run(const std::string& cmd) {
  return testing::shell_output(cmd, testing::Stderr::Capture);
}

class Rf64ExportTest : public testing::ScratchDirTest {};

TEST_F(Rf64ExportTest, RingJustPast4GiBIsSavedAsRf64AndReadBack) {
  // Stereo 16-bit at 48 kHz: 2^31 + 4096 samples are 4 GiB + 8 KiB of data.
  constexpr uint64_t kCapacity = (uint64_t{1} << 31) + 4096;
  constexpr uint64_t kMarkers = 4096;
  constexpr uint16_t kChannels = 2;
  Recorder<int16_t> ring(kCapacity);
  // All but the newest samples count as recorded silence; the markers wrap
  // around the end of the storage, so the export also crosses the wrap.
  testing::set_stored(ring, kCapacity - kMarkers / 2, kCapacity - kMarkers / 2);
  std::vector<int16_t> markers(kMarkers);
  for (uint64_t i = 0; i < kMarkers; ++i) {
    markers[i] = static_cast<int16_t>((i % 2 ? -1 : 1) * static_cast<int>(i + 1));
  }
  ring.push_slice(markers);
  ASSERT_EQ(ring.len(), kCapacity);
  ASSERT_EQ(ring.head(), kMarkers / 2);

  const std::string path = (dir_ / "big.wav").string();
  ASSERT_TRUE(write_full_wav(ring, path, {48000, kChannels, SampleFormat::I16}).ok());

  const uint64_t data_bytes = kCapacity * 2;
  const uint64_t header = 80;  // 44 + the 36-byte ds64 chunk
  ASSERT_EQ(fs::file_size(path), header + data_bytes);

  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> head(header);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(header));
  EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "RF64");
  EXPECT_EQ(u32_at(head, 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(head.begin() + 12, head.begin() + 16), "ds64");
  EXPECT_EQ(u64_at(head, 20), header - 8 + data_bytes);
  EXPECT_EQ(u64_at(head, 28), data_bytes);
  EXPECT_EQ(u64_at(head, 36), kCapacity / kChannels);
  EXPECT_EQ(std::string(head.begin() + 72, head.begin() + 76), "data");
  EXPECT_EQ(u32_at(head, 76), 0xFFFFFFFFu);

  // The newest samples end the file, oldest first.
  std::vector<int16_t> tail(kMarkers);
  in.seekg(static_cast<std::streamoff>(header + data_bytes - kMarkers * 2));
  in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(kMarkers * 2));
  EXPECT_EQ(tail, markers);

  if (testing::have_program("sox")) {
    // One run, as sox reads through a file this large before it starts: it
    // reports the header (-V3) and decodes the last frames.
    const std::string tail_path = (dir_ / "tail.raw").string();
    const std::string report =
        run("sox -V3 " + path + " -t raw -e signed -b 16 " + tail_path + " trim " +
            std::to_string((kCapacity - kMarkers) / kChannels) + "s");
    const std::string input = report.substr(0, report.find("Output File"));
    EXPECT_NE(input.find("= " + std::to_string(kCapacity / kChannels) + " samples"),
              std::string::npos)
        << report;
    EXPECT_NE(input.find("Channels       : 2"), std::string::npos) << report;
    EXPECT_NE(input.find("Sample Rate    : 48000"), std::string::npos) << report;
    std::ifstream tail_in(tail_path, std::ios::binary);
    std::vector<int16_t> decoded(kMarkers + 1);
    tail_in.read(reinterpret_cast<char*>(decoded.data()),
                 static_cast<std::streamsize>(decoded.size() * 2));
    decoded.resize(static_cast<size_t>(tail_in.gcount()) / 2);
    EXPECT_EQ(decoded, markers);
  } else {
    ADD_FAILURE() << "sox is not installed (scripts/install-deps installs it)";
  }

  if (testing::have_program("sndfile-info")) {
    const std::string info = run("sndfile-info " + path);
    EXPECT_NE(info.find("RF64"), std::string::npos) << info;
    EXPECT_NE(info.find("Frames      : " + std::to_string(kCapacity / kChannels)),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Channels    : 2"), std::string::npos) << info;
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
  } else {
    ADD_FAILURE() << "sndfile-info is not installed (scripts/install-deps installs it)";
  }
}

}  // namespace
}  // namespace auralith
