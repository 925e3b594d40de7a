// The Ogg Opus writer on each ring sample type, at rates libopusenc must
// resample and with channels it must mix, read back by the reference
// decoder (opusdec): the header says what it carries, the decoded length is
// what the pages promise, and the audio is the tone that went in.

#include "codec/ogg_opus.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>

#include "support/ogg_opus_pages.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"
#include "support/shell_output.h"

namespace auralith {
namespace {

using testing::read_ogg_opus_pages;

// A 440 Hz tone at half scale on channel 0, silence on the others.
template <RingSampleType S>
std::vector<S> tone(const StreamFormat& f, double seconds) {
  const size_t frames = static_cast<size_t>(seconds * f.sample_rate);
  std::vector<S> out(frames * f.channels, SampleTraits<S>::silence);
  for (size_t i = 0; i < frames; ++i) {
    const double v =
        0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / f.sample_rate);
    if constexpr (std::is_same_v<S, float>) {
      out[i * f.channels] = static_cast<float>(v);
    } else {
      out[i * f.channels] =
          SampleTraits<S>::from_signed(static_cast<int16_t>(std::lround(v * 32767)));
    }
  }
  return out;
}

struct Decoded {
  std::vector<int16_t> samples;  // interleaved, 48 kHz
  std::string report;
};

Decoded decode(const std::string& dir, const std::string& ogg) {
  testing::write_file(dir + "/s.opus", ogg);
  Decoded d;
  d.report = testing::shell_output(
      "opusdec --quiet --rate 48000 '" + dir + "/s.opus' '" + dir + "/s.raw' 2>&1",
      testing::Stderr::Capture);
  const std::string raw = testing::read_file(dir + "/s.raw");
  d.samples.resize(raw.size() / 2);
  std::memcpy(d.samples.data(), raw.data(), d.samples.size() * 2);
  return d;
}

std::string fmt_label(const StreamFormat& f) {
  return std::string(sample_format_name(f.sample_format)) + " " + std::to_string(f.channels) +
         " ch " + std::to_string(f.sample_rate) + " Hz";
}

class OggOpusWriterTest : public testing::ScratchDirTest {};

template <RingSampleType S>
void check_tone(const std::string& dir, StreamFormat f, int channels_out, double rms_expected) {
  SCOPED_TRACE(fmt_label(f));
  std::vector<uint8_t> out;
  auto w = OggOpusWriter::start(f, 64000, out);
  ASSERT_TRUE(w.ok()) << w.error().message();
  // The header pages go out before any audio.
  const std::string head(out.begin(), out.end());
  auto header = read_ogg_opus_pages(head);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->whole_bytes, head.size());
  EXPECT_EQ(header->pages, 2u);  // OpusHead, OpusTags

  // Two seconds, handed over in uneven pieces as a live stream does.
  const std::vector<S> in = tone<S>(f, 2.0);
  for (size_t at = 0; at < in.size();) {
    const size_t n = std::min<size_t>(in.size() - at, 1237 * f.channels);
    ASSERT_TRUE((*w)->append(std::span<const S>(in.data() + at, n)).ok());
    at += n;
  }
  const std::string ogg(out.begin(), out.end());
  auto pages = read_ogg_opus_pages(ogg);
  ASSERT_TRUE(pages);
  // Only whole pages are handed out.
  EXPECT_EQ(pages->whole_bytes, ogg.size());
  EXPECT_EQ(pages->channels, channels_out);
  EXPECT_EQ(pages->input_rate, f.sample_rate);
  // All but the frame being filled and the page being filled (100 ms) are
  // out: the writer holds back no more than a listener can bear.
  EXPECT_LE(pages->decoded_frames(), 2 * 48000);
  EXPECT_GE(pages->decoded_frames(), 2 * 48000 - 48000 / 5) << pages->last_granule;

  Decoded d = decode(dir, ogg);
  ASSERT_EQ(d.samples.size(), static_cast<size_t>(pages->decoded_frames() * channels_out))
      << d.report;
  // The tone's level on the first channel (past the encoder's first 20 ms),
  // and no offset: an unsigned sample read as signed would be far off both.
  double sum = 0;
  double squares = 0;
  size_t n = 0;
  for (size_t i = 960 * channels_out; i < d.samples.size(); i += channels_out) {
    const double v = d.samples[i] / 32768.0;
    sum += v;
    squares += v * v;
    ++n;
  }
  ASSERT_GT(n, 0u);
  EXPECT_NEAR(std::sqrt(squares / n), rms_expected, rms_expected * 0.15);
  EXPECT_NEAR(sum / n, 0.0, 0.01);
}

TEST_F(OggOpusWriterTest, EachSampleTypeRateAndChannelCountDecodesToTheToneItCarries) {
  if (!testing::have_program("opusdec")) GTEST_SKIP() << "opusdec (opus-tools) is not installed";
  const double rms = 0.5 / std::sqrt(2.0);
  // Mono and stereo as they are, at Opus's rate and at rates it resamples.
  check_tone<int16_t>(dir_.string(), {48000, 1, SampleFormat::I16}, 1, rms);
  check_tone<uint16_t>(dir_.string(), {44100, 2, SampleFormat::U16}, 2, rms);
  check_tone<float>(dir_.string(), {16000, 2, SampleFormat::F32}, 2, rms);
  // Four channels mixed to one: the tone on one of them at a quarter.
  check_tone<float>(dir_.string(), {48000, 4, SampleFormat::F32}, 1, rms / 4);
}

TEST(OggOpusWriter, ARateOrChannelCountItCannotEncodeIsAFailureNotAStream) {
  std::vector<uint8_t> out;
  auto zero = OggOpusWriter::start({0, 1, SampleFormat::I16}, 64000, out);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message().rfind("cannot encode 0 Hz as Opus: ", 0), 0u)
      << zero.error().message();
  EXPECT_FALSE(OggOpusWriter::start({48000, 0, SampleFormat::I16}, 64000, out).ok());
}

}  // namespace
}  // namespace auralith
