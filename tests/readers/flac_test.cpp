// FLAC output: what the flac program and sox decode equals the samples
// exactly, for both 16-bit types and every channel count FLAC holds, for
// single windows and for the streamed export of a wrapped ring.

#include "codec/flac.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "readers/export.h"
#include "ring/recorder.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"
#include "support/shell_output.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using testing::read_file_bytes;

// A scratch directory plus a way to decode through an outside program. decode is public because
// check_window and check_export are free functions that get the fixture by reference.
class FlacTest : public testing::ScratchDirTest {
 public:
  // The signed 16-bit samples `decoder` gives for the FLAC file at `p`, or
  // nothing when it failed.
  std::optional<std::vector<int16_t>> decode(const std::string& decoder, const std::string& p) {
    const std::string out = path("decoded.raw");
    // Every call decodes to the same name, so the last result is removed first: a decoder that
    // wrote nothing could otherwise pass on old samples.
    fs::remove(out);
    // Both commands ask for the same headerless form, signed 16-bit little-endian, so the code
    // below can read either result.
    const std::string cmd =
        decoder == "flac"
            ? "flac -d -s -f --force-raw-format --endian=little --sign=signed -o " + out + " " + p
            : "sox " + p + " -t raw -e signed -b 16 -L " + out;
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0) return std::nullopt;
    Bytes b = read_file_bytes(out);
    // The bytes are taken over in the order they lie, which fits a little-endian host; the
    // division drops an odd byte at the end.
    std::vector<int16_t> samples(b.size() / 2);
    std::memcpy(samples.data(), b.data(), samples.size() * 2);
    return samples;
  }
};

bool have_decoders() { return testing::have_program("flac") && testing::have_program("sox"); }

// Noise-like samples with both extremes and silence mixed in, so every
// predictor and the verbatim fallback get work.
template <class S>
std::vector<S> test_samples(size_t n) {
  // n must be at least 2, so that the lowest and the highest value each get a place of their own
  // at the ends.
  std::vector<S> out(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential generator that wraps at 32 bits, with a fixed start, so each run gives
    // the same samples.
    x = x * 1103515245u + 12345u;
    // Works in stretches of 700 samples: the first of every three is a sine of amplitude 2000, the
    // other two are noise over the full 16-bit range, taken from the upper half of x. Samples 0 to
    // 699 are sine, 700 to 2099 noise, and at 2100 the sine returns.
    const int v = (i / 700) % 3 == 0 ? static_cast<int>(2000 * std::sin(i * 0.05))
                                     : static_cast<int16_t>(x >> 16);
    // Moves the signed range onto the unsigned one: -32768 becomes 0, 0 becomes 32768 and 32767
    // becomes 65535.
    out[i] = static_cast<S>(std::is_same_v<S, uint16_t> ? v + 32768 : v);
  }
  out[0] = std::is_same_v<S, uint16_t> ? 0 : static_cast<S>(-32768);
  out[n - 1] = static_cast<S>(std::is_same_v<S, uint16_t> ? 65535 : 32767);
  return out;
}

// What FLAC must carry: i16 as it is, u16 with its top bit flipped.
template <class S>
std::vector<int16_t> as_signed(const std::vector<S>& samples) {
  std::vector<int16_t> out;
  for (S s : samples) {
    // Flipping the top bit equals subtracting 32768: 0 gives -32768, 32768 gives 0 and 65535 gives
    // 32767, which undoes the shift in test_samples.
    out.push_back(std::is_same_v<S, uint16_t> ? static_cast<int16_t>(s ^ 0x8000u)
                                              : static_cast<int16_t>(s));
  }
  return out;
}

template <class S>
void check_window(FlacTest& t, uint16_t channels) {
  SCOPED_TRACE(::testing::Message() << SampleTraits<S>::label << " " << channels << "ch");
  // 5003 frames for every channel count. The number is odd, so with any even block size the stream
  // ends in a short block.
  const std::vector<S> samples = test_samples<S>(channels * 5003u);
  auto flac =
      write_flac_bytes<S>({48000, channels, SampleTraits<S>::format}, std::span<const S>(samples));
  ASSERT_TRUE(flac.ok()) << flac.error().message();
  ASSERT_GE(flac->size(), 4u);
  EXPECT_EQ(std::string(flac->begin(), flac->begin() + 4), "fLaC");
  const std::string p = t.path("window.flac");
  testing::write_file(p, *flac);
  // Two independent decoders, so that a stream one of them happens to tolerate can still be caught
  // by the other.
  for (const char* decoder : {"flac", "sox"}) {
    auto decoded = t.decode(decoder, p);
    ASSERT_TRUE(decoded.has_value()) << decoder;
    EXPECT_EQ(*decoded, as_signed(samples)) << decoder;
  }
}

TEST_F(FlacTest, DecodersGiveBackEveryWindowExactly) {
  // Fails instead of skipping, since without the decoders nothing here would be checked.
  if (!have_decoders()) GTEST_FAIL() << "flac and sox are needed (scripts/install-deps)";
  for (uint16_t channels = 1; channels <= 8; ++channels) {
    check_window<int16_t>(*this, channels);
    check_window<uint16_t>(*this, channels);
  }
}

// A wrapped ring larger than one export chunk, so the stream crosses both
// the chunk boundaries and the end of the storage.
template <class S>
void check_export(FlacTest& t, uint16_t channels) {
  SCOPED_TRACE(::testing::Message() << SampleTraits<S>::label << " " << channels << "ch");
  const uint64_t capacity = channels * 300000u;
  Recorder<S> ring(capacity);
  // 377777 frames go into room for 300000, so the oldest 77777 are overwritten and the export has
  // to start inside the storage.
  const std::vector<S> all = test_samples<S>(capacity + channels * 77777u);
  // Pushes blocks of 1000 whole frames; the last one holds the remaining 777.
  for (size_t off = 0; off < all.size(); off += channels * 1000u) {
    ring.push_slice(
        std::span<const S>(all).subspan(off, std::min<size_t>(channels * 1000u, all.size() - off)));
  }
  // The slice below takes the last capacity samples as the ring's content, which is right for a
  // full ring.
  ASSERT_EQ(ring.len(), capacity);
  const std::vector<S> stored(all.end() - static_cast<ptrdiff_t>(capacity), all.end());

  const std::string p = t.path("ring.flac");
  Status saved = write_full_flac(ring, p, {44100, channels, SampleTraits<S>::format});
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  auto decoded = t.decode("flac", p);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, as_signed(stored));
}

TEST_F(FlacTest, ExportOfAWrappedRingDecodesToItsSamplesOldestFirst) {
  if (!have_decoders()) GTEST_FAIL() << "flac and sox are needed (scripts/install-deps)";
  check_export<int16_t>(*this, 2);
  check_export<uint16_t>(*this, 1);
  check_export<int16_t>(*this, 8);
}

TEST_F(FlacTest, FinalSaveChoosesTheFormatByTheName) {
  Recorder<int16_t> ring(8);
  const std::vector<int16_t> samples = {1, 2, 3, 4};
  ring.push_slice(samples);
  const StreamFormat format{8000, 2, SampleFormat::I16};
  for (const char* name : {"a.flac", "b.FLAC", "c.wav", "d.flac.wav", "e"}) {
    ASSERT_TRUE(write_full_ring(ring, path(name), format).ok()) << name;
    const Bytes b = read_file_bytes(path(name));
    ASSERT_GE(b.size(), 4u);
    // The expected marker comes from is_flac_path itself, so this loop shows that the writer and
    // the name check agree. The three calls after it pin down the check: case does not matter, and
    // neither a bare flac nor a trailing slash counts.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), is_flac_path(name) ? "fLaC" : "RIFF") << name;
  }
  EXPECT_TRUE(is_flac_path("x.Flac"));
  EXPECT_FALSE(is_flac_path("flac"));
  EXPECT_FALSE(is_flac_path("x.flac/"));
}

TEST_F(FlacTest, StreamsFlacCannotHoldAreRefused) {
  struct Case {
    StreamFormat format;
    const char* message;  // nullptr: accepted
  };
  // The limits are met from both sides: 8 channels pass and 9 fail; 1048575 Hz, the largest 20-bit
  // number, passes and 1048576 fails.
  const Case cases[] = {
      {{48000, 2, SampleFormat::I16}, nullptr},
      {{192000, 8, SampleFormat::U16}, nullptr},
      {{1048575, 1, SampleFormat::I16}, nullptr},
      {{48000, 2, SampleFormat::F32}, "FLAC has no lossless form for float samples"},
      {{48000, 9, SampleFormat::I16}, "FLAC holds 1 to 8 channels; this stream has 9"},
      {{1048576, 1, SampleFormat::I16},
       "FLAC holds sample rates from 1 to 1048575 Hz; this stream has 1048576"},
  };
  for (const auto& c : cases) {
    Status st = check_flac_stream(c.format);
    EXPECT_EQ(st.ok(), c.message == nullptr) << c.format.channels;
    // error() is read when there is one; a case that wrongly passed has already been reported
    // above.
    if (!st.ok() && c.message != nullptr) {
      EXPECT_EQ(st.error().message(), c.message);
    }
  }

  // A float ring: refused before any file is touched, by the window encoder,
  // the export and the start-up check alike.
  auto window = write_flac_bytes<float>({48000, 1, SampleFormat::F32}, std::vector<float>{0.5f});
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.error().message(), "FLAC has no lossless form for float samples");
  Recorder<float> ring(4);
  // Two samples make one whole frame of the 2-channel format below, so the refusal cannot come
  // from a partial frame.
  ring.push_slice(std::vector<float>{0.5f, -0.5f});
  const StreamFormat f32{48000, 2, SampleFormat::F32};
  EXPECT_FALSE(write_full_ring(ring, path("float.flac"), f32).ok());
  EXPECT_FALSE(fs::exists(path("float.flac")));
  // The same ring and format can be saved under a .wav name, so the refusal hangs on the file type
  // asked for.
  EXPECT_TRUE(write_full_ring(ring, path("float.wav"), f32).ok());
  // The start-up check wraps the reason: its message names the path and a way out, and the
  // format's own message becomes the cause.
  Status startup = check_flac_output("/tmp/x.flac", f32);
  ASSERT_FALSE(startup.ok());
  EXPECT_EQ(startup.error().message(),
            "cannot save the recording as FLAC at /tmp/x.flac; choose a .wav output");
  EXPECT_EQ(startup.error().causes(),
            std::vector<std::string>{"FLAC has no lossless form for float samples"});
  EXPECT_TRUE(check_flac_output("/tmp/x.wav", f32).ok());
}

TEST_F(FlacTest, PartialFramesAndEmptyRingsFailLikeWav) {
  // Three samples over 2 channels leave half a frame, and the message must be the one the WAV
  // export gives.
  auto partial =
      write_flac_bytes<int16_t>({48000, 2, SampleFormat::I16}, std::vector<int16_t>{1, 2, 3});
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message(),
            "The number of samples written is not a multiple of the number of channels.");
  Recorder<int16_t> empty(4);
  Status st = write_full_flac(empty, path("empty.flac"), {48000, 1, SampleFormat::I16});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no audio samples were captured");
  EXPECT_FALSE(fs::exists(path("empty.flac")));
  // Holds one sample, so that the save gets past the empty-ring failure and meets the missing
  // directory.
  Recorder<int16_t> one(4);
  one.push_slice(std::vector<int16_t>{1});
  Status missing = write_full_flac(one, path("no/such/dir.flac"), {48000, 1, SampleFormat::I16});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to write FLAC file at " + path("no/such/dir.flac"));
}

}  // namespace
}  // namespace auralith
