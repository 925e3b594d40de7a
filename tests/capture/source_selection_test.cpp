// Choosing the capture source: the default input configuration rule, and the
// silence fallback with its reasons.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/capture_source.h"
#include "fixtures/fake_alsa.h"

namespace auralith {
namespace {

using test::FakeAlsaSetup;
using test::FakeDevice;
using test::ScopedAlsaConfig;

// Each row sets up one fake default PCM and the configuration expected from it. The first five
// rows vary the sample formats, the next three the channel range and the last four the rate range,
// with the other two properties held fixed, so a failing row points at one part of the rule. For
// example, the range 88200 to 96000 holds neither 48000 nor 44100, so the largest rate, 96000, is
// expected.
TEST(SourceSelection, DefaultInputConfigurationRule) {
  struct Row {
    std::vector<std::string> formats;
    unsigned ch_min, ch_max, rate_min, rate_max;
    SampleFormat format;
    uint16_t channels;
    uint32_t rate;
  };
  const Row rows[] = {
      // Format: F32, then I16, then U16, whatever the device lists first.
      {{"S32_LE", "U16_LE", "S16_LE", "FLOAT_LE"}, 2, 2, 48000, 48000, SampleFormat::F32, 2, 48000},
      {{"S32_LE", "U16_LE", "S16_LE"}, 2, 2, 48000, 48000, SampleFormat::I16, 2, 48000},
      {{"S32_LE", "U16_LE"}, 2, 2, 48000, 48000, SampleFormat::U16, 2, 48000},
      // Otherwise the first accepted in ALSA's order, S24_LE before S32_LE.
      {{"S32_LE", "S24_LE"}, 2, 2, 48000, 48000, SampleFormat::I24, 2, 48000},
      {{"S32_LE"}, 2, 2, 48000, 48000, SampleFormat::I32, 2, 48000},
      // Channels: 2, else 1, else the smallest.
      {{"FLOAT_LE"}, 1, 8, 48000, 48000, SampleFormat::F32, 2, 48000},
      {{"FLOAT_LE"}, 1, 1, 48000, 48000, SampleFormat::F32, 1, 48000},
      {{"FLOAT_LE"}, 4, 6, 48000, 48000, SampleFormat::F32, 4, 48000},
      // Rate: 48000, else 44100, else the largest.
      {{"S16_LE"}, 2, 2, 8000, 192000, SampleFormat::I16, 2, 48000},
      {{"S16_LE"}, 2, 2, 8000, 44100, SampleFormat::I16, 2, 44100},
      {{"S16_LE"}, 2, 2, 8000, 32000, SampleFormat::I16, 2, 32000},
      {{"S16_LE"}, 2, 2, 88200, 96000, SampleFormat::I16, 2, 96000},
  };
  for (const Row& row : rows) {
    FakeDevice d;
    d.formats = row.formats;
    d.channels_min = row.ch_min;
    d.channels_max = row.ch_max;
    d.rate_min = row.rate_min;
    d.rate_max = row.rate_max;
    // The rows carry no name, so the generated configuration text identifies the one that failed.
    SCOPED_TRACE(test::fake_alsa_config_text(FakeAlsaSetup{d, {}}));
    // Must exist before the selection runs, and lives until the end of the loop body, so the next
    // row starts with its own configuration.
    ScopedAlsaConfig alsa(FakeAlsaSetup{d, {}});
    // No row expects a rate of 24000, so a format taken from the fallback arguments would show up
    // as a mismatch.
    CaptureSource source = select_capture_source(24000, 1);
    // When the selection fell back to silence, the detail text carries the reason, so the failure
    // says why the device was not used.
    ASSERT_TRUE(std::holds_alternative<LiveSource>(source)) << source_detail(source);
    StreamFormat p = stream_format(source);
    EXPECT_EQ(sample_format_name(p.sample_format), sample_format_name(row.format));
    EXPECT_EQ(p.channels, row.channels);
    EXPECT_EQ(p.sample_rate, row.rate);
  }
}

// Each row makes the default PCM unusable in another way and pins the exact reason. Without a
// configuration the reason stands alone; when opening fails it names the device, the cause and the
// fallback.
TEST(SourceSelection, FallsBackToSilenceWithTheReason) {
  FakeDevice busy = FakeDevice::fixed("FLOAT_LE", 48000, 2);
  busy.open_error = 16;  // EBUSY
  // Copied after the error is set and then given another one, so the error number alone tells the
  // two devices apart.
  FakeDevice gone = busy;
  gone.open_error = 19;  // ENODEV
  FakeDevice playback_only;
  playback_only.playback_only = true;
  struct Row {
    const char* name;
    FakeAlsaSetup setup;
    std::string reason;
  };
  // The cause for ENODEV ends in a period of its own and the fallback sentence is joined with
  // another, hence the two periods in that row.
  const Row rows[] = {
      {"no ALSA configuration at all", FakeAlsaSetup{}, "no default input device found"},
      {"default PCM busy", FakeAlsaSetup{busy, {}},
       "default input config failed for default: A backend-specific error has occurred: "
       "snd_pcm_open: Device or resource busy. Falling back to silence."},
      {"default PCM gone", FakeAlsaSetup{gone, {}},
       "default input config failed for default: The requested device is no longer available. "
       "For example, it has been unplugged.. Falling back to silence."},
      {"default PCM cannot capture", FakeAlsaSetup{playback_only, {}},
       "default input config failed for default: A backend-specific error has occurred: "
       "snd_pcm_open: No such file or directory. Falling back to silence."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedAlsaConfig alsa(row.setup);
    // The busy and gone devices are fixed at 48000 Hz and 2 channels, so 22050 and 3 in the result
    // must come from these arguments.
    CaptureSource source = select_capture_source(22050, 3);
    // Stops here on a live source, because std::get below throws when the variant holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<SilenceSource>(source));
    EXPECT_EQ(std::get<SilenceSource>(source).reason, row.reason);
    StreamFormat p = stream_format(source);
    EXPECT_EQ(p.sample_rate, 22050u);
    EXPECT_EQ(p.channels, 3);
    // The sample format is not an argument: silence is I16 even where the device offered FLOAT_LE.
    EXPECT_EQ(p.sample_format, SampleFormat::I16);
    EXPECT_EQ(source_label(source), "silence-fallback");
    EXPECT_EQ(source_detail(source), "no live mic backend :: " + row.reason);
  }
}

TEST(SourceSelection, LiveDeviceIgnoresFallbackOptions) {
  ScopedAlsaConfig alsa(FakeAlsaSetup{FakeDevice::fixed("U16_LE", 44100, 1), {}});
  // Both arguments differ from the device's 44100 Hz and single channel, so neither can pass for
  // the device's own value.
  StreamFormat p = stream_format(select_capture_source(8000, 2));
  EXPECT_EQ(p.sample_rate, 44100u);
  EXPECT_EQ(p.channels, 1);
  EXPECT_EQ(p.sample_format, SampleFormat::U16);
}

// A device named with --device: used in its own default configuration under
// the name given, whatever the default PCM is; when it cannot record, the
// start fails naming it, with no silence fallback.
TEST(SourceSelection, NamedDeviceIsUsedOrTheStartFails) {
  FakeDevice mic = FakeDevice::fixed("S16_LE", 44100, 1);
  FakeDevice speaker;
  speaker.playback_only = true;
  FakeDevice busy = FakeDevice::fixed("FLOAT_LE", 48000, 2);
  busy.open_error = 16;  // EBUSY
  // No default PCM at all: the named device must not depend on it.
  ScopedAlsaConfig alsa(
      FakeAlsaSetup{std::nullopt, {{"usbmic", mic}, {"speaker", speaker}, {"busymic", busy}}});

  // No fallback rate or channel count is passed here, unlike the default selection: the outcome is
  // a live source or an error.
  Result<CaptureSource> named = select_named_capture_source("usbmic");
  ASSERT_TRUE(named.ok()) << named.error().report();
  ASSERT_TRUE(std::holds_alternative<LiveSource>(*named));
  // The parentheses around the braced value keep the macro from splitting it at its commas.
  EXPECT_EQ(stream_format(*named), (StreamFormat{44100, 1, SampleFormat::I16}));
  EXPECT_EQ(source_label(*named), "mic:usbmic");
  EXPECT_EQ(source_detail(*named), "input device active :: usbmic");

  struct Row {
    const char* name;
    std::string cause;
  };
  // A name that is not configured and a device that cannot record share one cause, while a busy
  // device keeps its own. The last row shows that a full ALSA name with commas is repeated
  // unchanged in the message.
  const Row rows[] = {
      {"nosuch", "A backend-specific error has occurred: snd_pcm_open: No such file or directory"},
      {"speaker", "A backend-specific error has occurred: snd_pcm_open: No such file or directory"},
      {"busymic", "A backend-specific error has occurred: snd_pcm_open: Device or resource busy"},
      {"plughw:CARD=Nope,DEV=0",
       "A backend-specific error has occurred: snd_pcm_open: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<CaptureSource> refused = select_named_capture_source(row.name);
    ASSERT_FALSE(refused.ok());
    // The error has two levels: a message naming the device and the command that helps, then the
    // open failure as its single cause. No fallback sentence is added to the cause.
    EXPECT_EQ(refused.error(),
              AppError(std::string("failed to open input device ") + row.name +
                           " (auralith list-devices shows the devices that can record)",
                       {row.cause}));
  }
}

TEST(SourceSelection, FormatNames) {
  // Includes formats that the selection tests above do not reach, such as I8, U64 and F64.
  const std::pair<SampleFormat, const char*> names[] = {
      {SampleFormat::I8, "I8"},   {SampleFormat::I16, "I16"}, {SampleFormat::I24, "I24"},
      {SampleFormat::I32, "I32"}, {SampleFormat::I64, "I64"}, {SampleFormat::U8, "U8"},
      {SampleFormat::U16, "U16"}, {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"},
      {SampleFormat::F32, "F32"}, {SampleFormat::F64, "F64"}};
  for (auto [format, name] : names) EXPECT_EQ(sample_format_name(format), name);
}

}  // namespace
}  // namespace auralith
