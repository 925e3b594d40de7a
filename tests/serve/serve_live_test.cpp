// auralith serve on the fake ALSA capture device: what the device delivers
// must come out of the HTTP API and the final WAV file unchanged, in order.

#include <signal.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/fake_alsa.h"
#include "serve/serve_session.h"

namespace auralith::testing {
namespace {

constexpr char kDeviceGone[] =
    "stream error: The requested device is no longer available. For example, it has been "
    "unplugged.\n";

template <class T>
std::vector<T> samples_of(const std::string& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Positions where a sample is not the successor of the one before it.
template <class T, class Next>
std::vector<size_t> breaks_in(const std::vector<T>& v, Next next) {
  std::vector<size_t> out;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] != next(v[i - 1])) out.push_back(i);
  }
  return out;
}

// The float device plays a looped table of exactly representable values
// inside -1..1, so the WAV file's clamping leaves them alone.
constexpr int kTableSize = 4096;
float table_next(float v) {
  int index = static_cast<int>((v + 0.25f) * 8192.0f);
  return static_cast<float>((index + 1) % kTableSize) / 8192.0f - 0.25f;
}
std::string write_float_table(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < kTableSize; ++i) {
    float v = static_cast<float>(i) / 8192.0f - 0.25f;
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return path;
}

int16_t i16_next(int16_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v) + 1); }
uint16_t u16_next(uint16_t v) { return static_cast<uint16_t>(v + 1); }

struct LiveCase {
  const char* name;
  const char* alsa_format;
  const char* sample_format;  // the ring's label
  const char* wav_encoding;   // what sox reports
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class LiveRun : public ::testing::TestWithParam<LiveCase> {};

// A ring of about 1.2 s that has wrapped by the end, so the saved file also
// shows that the oldest sample comes first across the wrap.
TEST_P(LiveRun, WindowAndSavedFileHoldTheDeviceSignalSampleForSample) {
  const LiveCase& c = GetParam();
  ServeSession session;
  test::FakeDevice device = test::FakeDevice::fixed(c.alsa_format, 48000, 2);
  bool is_float = std::string(c.sample_format) == "f32";
  if (is_float) {
    device.signal = "file";
    device.file = write_float_table(session.dir().file("table.f32"));
  }
  session.set_alsa_config(
      test::write_fake_alsa_config({device, {}}, session.dir().file("fake.conf")));
  PtyProcess& p = session.start({"--ring-minutes", "0.02", "--output", "live.wav"});

  ASSERT_TRUE(session.wait_for_dashboard("mic:default")) << p.screen_text() << p.stderr_text();
  EXPECT_TRUE(p.wait_for_screen(std::string("2ch / 48000 Hz / ") + c.sample_format, kPatience));

  std::optional<HttpReply> status = http_get(session.port(), "/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->body.rfind(std::string("{\"source\":\"mic:default\",\"sample_rate\":48000,"
                                           "\"channels\":2,\"sample_format\":\"") +
                                   c.sample_format + "\"",
                               0),
            0u)
      << status->body;

  // Wait until the ring has wrapped, then read the newest 9600 samples.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    std::optional<HttpReply> s = http_get(session.port(), "/status");
    ASSERT_TRUE(s.has_value());
    if (s->body.find("\"wraps\":0,") == std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << s->body;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::optional<HttpReply> window =
      http_get(session.port(), "/read?end_back_samples=0&count_samples=9600&format=raw");
  ASSERT_TRUE(window.has_value());
  ASSERT_EQ(window->status, 200);
  if (is_float) {
    ASSERT_EQ(window->body.size(), 9600u * 4);
    EXPECT_EQ(breaks_in(samples_of<float>(window->body), table_next), std::vector<size_t>{});
  } else if (std::string(c.sample_format) == "i16") {
    ASSERT_EQ(window->body.size(), 9600u * 2);
    EXPECT_EQ(breaks_in(samples_of<int16_t>(window->body), i16_next), std::vector<size_t>{});
  } else {
    ASSERT_EQ(window->body.size(), 9600u * 2);
    EXPECT_EQ(breaks_in(samples_of<uint16_t>(window->body), u16_next), std::vector<size_t>{});
  }

  p.send("q");
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0) << p.stderr_text();
  EXPECT_EQ(p.stderr_text(), "");
  std::optional<FinalLine> final_line = find_final_line(p.screen());
  ASSERT_TRUE(final_line.has_value()) << p.screen();
  EXPECT_EQ(final_line->source, "mic:default");
  EXPECT_GE(final_line->wraps, 1u);
  EXPECT_EQ(final_line->saved, "1.20");  // the whole ring: 115200 samples, stereo at 48 kHz
  EXPECT_EQ(final_line->output, "live.wav");

  std::optional<DecodedWav> wav = decode_wav_with_sox(session.dir().file("live.wav"));
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->channels, 2u);
  EXPECT_EQ(wav->rate, 48000u);
  EXPECT_EQ(wav->encoding, c.wav_encoding);
  if (is_float) {
    std::vector<float> saved = samples_of<float>(wav->samples);
    ASSERT_EQ(saved.size(), 115200u);
    EXPECT_EQ(breaks_in(saved, table_next), std::vector<size_t>{});
  } else {
    // Unsigned samples are stored with the top bit flipped: the sequence
    // still counts up by one.
    std::vector<int16_t> saved = samples_of<int16_t>(wav->samples);
    ASSERT_EQ(saved.size(), 115200u);
    EXPECT_EQ(breaks_in(saved, i16_next), std::vector<size_t>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    DeviceFormats, LiveRun,
    ::testing::Values(LiveCase{"f32", "FLOAT_LE", "f32", "32-bit Floating Point PCM"},
                      LiveCase{"i16", "S16_LE", "i16", "16-bit Signed Integer PCM"},
                      LiveCase{"u16", "U16_LE", "u16", "16-bit Signed Integer PCM"}),
    [](const ::testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });

TEST(LiveRunEnd, DeviceUnpluggedEndsTheRunAndTheRingIsStillSaved) {
  ServeSession session;
  test::FakeDevice device = test::FakeDevice::fixed("S16_LE", 48000, 2);
  device.gone_after = 24000;  // half a second
  session.set_alsa_config(
      test::write_fake_alsa_config({device, {}}, session.dir().file("fake.conf")));
  PtyProcess& p = session.start({"--ring-minutes", "1"});

  // No key and no signal: the stream error alone ends the run.
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0) << p.stderr_text();
  EXPECT_EQ(p.stderr_text(), kDeviceGone);
  EXPECT_NE(p.screen_text().find(" auralith :: serve :: mic:default :: q/Esc to stop "),
            std::string::npos);
  std::optional<FinalLine> final_line = find_final_line(p.screen());
  ASSERT_TRUE(final_line.has_value()) << p.screen();
  // The reason stays: in the console of the last picture, and on the main
  // screen right above the Final line.
  EXPECT_NE(p.screen_text().find("stream error: The requested device is no longer available"),
            std::string::npos)
      << p.screen_text();
  const size_t left = p.screen().rfind("\x1b[?1049l");
  ASSERT_NE(left, std::string::npos);
  const std::string after = p.screen().substr(left);
  const size_t reason = after.find(std::string(kDeviceGone, sizeof kDeviceGone - 2) + "\r\n");
  EXPECT_NE(reason, std::string::npos) << after;
  EXPECT_LT(reason, after.find("Final: ")) << after;

  // Everything the device delivered before it went, from its very first sample.
  std::optional<DecodedWav> wav = decode_wav_with_sox(session.dir().file("capture.wav"));
  ASSERT_TRUE(wav.has_value());
  std::vector<int16_t> saved = samples_of<int16_t>(wav->samples);
  ASSERT_FALSE(saved.empty());
  EXPECT_LE(saved.size(), 48000u);
  EXPECT_EQ(saved.front(), 0);
  EXPECT_EQ(breaks_in(saved, i16_next), std::vector<size_t>{});
  EXPECT_EQ(final_line->head, saved.size());
  EXPECT_EQ(final_line->wraps, 0u);
}

TEST(LiveRunEnd, InterruptBeforeAnySampleArrivedDrawsAFrameAndSavesNothing) {
  ServeSession session;
  test::FakeDevice device = test::FakeDevice::fixed("FLOAT_LE", 48000, 2);
  // The device stalls at its first frame for far longer than the test runs.
  device.overrun_at = 0;
  device.overrun_stall_ms = 600'000;
  session.set_alsa_config(
      test::write_fake_alsa_config({device, {}}, session.dir().file("fake.conf")));
  PtyProcess& p = session.start();

  // As soon as the terminal switches over, before a frame need have been drawn.
  ASSERT_TRUE(p.wait_for_raw("\x1b[?1049h", kPatience)) << p.stderr_text();
  p.signal(SIGINT);
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(p.stderr_text(), "stopped: signal SIGINT during start-up; nothing was recorded\n");
  EXPECT_NE(p.screen_text().find(" auralith :: serve :: mic:default :: q/Esc to stop "),
            std::string::npos);
  EXPECT_NE(p.screen().find("\x1b[?1049l"), std::string::npos);
  EXPECT_EQ(p.screen().find("Final:"), std::string::npos);
  EXPECT_FALSE(file_exists(session.dir().file("capture.wav")));
}

// --device records from the PCM it names, not from "default" (which here
// would be silence: there is none).
TEST(NamedDevice, RecordsFromTheNamedPcm) {
  ServeSession session;
  session.set_alsa_config(test::write_fake_alsa_config(
      {std::nullopt, {{"usbmic", test::FakeDevice::fixed("S16_LE", 48000, 2)}}},
      session.dir().file("fake.conf")));
  PtyProcess& p = session.start({"--device", "usbmic", "--ring-minutes", "1"});
  ASSERT_TRUE(session.wait_for_dashboard("mic:usbmic")) << p.screen_text() << p.stderr_text();
  EXPECT_TRUE(p.wait_for_screen("input device active :: usbmic", kPatience));
  ASSERT_TRUE(wait_for_samples(session.port()));
  p.send("q");
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0) << p.stderr_text();
  std::optional<FinalLine> final_line = find_final_line(p.screen());
  ASSERT_TRUE(final_line.has_value()) << p.screen();
  EXPECT_EQ(final_line->source, "mic:usbmic");
  std::optional<DecodedWav> wav = decode_wav_with_sox(session.dir().file("capture.wav"));
  ASSERT_TRUE(wav.has_value());
  std::vector<int16_t> saved = samples_of<int16_t>(wav->samples);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.front(), 0);
  EXPECT_EQ(breaks_in(saved, i16_next), std::vector<size_t>{});
}

// A named device that cannot record ends the start with the reason, before
// the terminal is touched; the working default is not used instead.
TEST(NamedDevice, OneThatCannotRecordIsAStartFailure) {
  test::FakeDevice speaker;
  speaker.playback_only = true;
  for (const char* name : {"nosuch", "speaker"}) {
    SCOPED_TRACE(name);
    ServeSession session;
    session.set_alsa_config(test::write_fake_alsa_config(
        {test::FakeDevice::fixed("S16_LE", 48000, 2), {{"speaker", speaker}}},
        session.dir().file("fake.conf")));
    PtyProcess& p = session.start({"--device", name});
    std::optional<ExitInfo> end = p.wait_exit(kPatience);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 1);
    EXPECT_EQ(p.stderr_text(),
              std::string("Error: failed to open input device ") + name +
                  " (auralith list-devices shows the devices that can record)\n\n"
                  "Caused by:\n"
                  "    A backend-specific error has occurred: snd_pcm_open: No such file or "
                  "directory\n");
    EXPECT_EQ(p.screen(), "");
    EXPECT_FALSE(file_exists(session.dir().file("capture.wav")));
  }
}

// With --reconnect an unplugged device does not end the run: the dashboard
// says it is lost while silence goes on filling the ring.
TEST(Reconnect, DashboardShowsTheLostDeviceAndTheRunGoesOn) {
  ServeSession session;
  test::FakeDevice device = test::FakeDevice::fixed("S16_LE", 48000, 2);
  device.gone_after = 24000;
  device.gone_for_ms = 600'000;  // not back while the test runs
  session.set_alsa_config(
      test::write_fake_alsa_config({device, {}}, session.dir().file("fake.conf")));
  PtyProcess& p = session.start({"--reconnect", "--ring-minutes", "1"});
  // The DETAIL line, cut to the Transport panel's width.
  ASSERT_TRUE(p.wait_for_screen("DETAIL device lost :: recording", kPatience))
      << p.screen_text() << p.stderr_text();
  // Silence keeps the ring moving: two seconds' worth in all.
  ASSERT_TRUE(wait_for_samples(session.port(), 2 * 48000 * 2));
  p.send("q");
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0) << p.stderr_text();
  EXPECT_EQ(p.stderr_text(), "");
  std::optional<DecodedWav> wav = decode_wav_with_sox(session.dir().file("capture.wav"));
  ASSERT_TRUE(wav.has_value());
  std::vector<int16_t> saved = samples_of<int16_t>(wav->samples);
  ASSERT_GE(saved.size(), 2u * 48000 * 2);
  size_t i = 1;
  while (saved[i] == i16_next(saved[i - 1])) ++i;
  EXPECT_GE(i, 2u * 12000);
  EXPECT_LE(i, 2u * 24000);
  for (size_t j = i; j < saved.size(); ++j) ASSERT_EQ(saved[j], 0) << j;
}

TEST(LiveRunEnd, DeviceFormatWithoutARingTypeIsRefusedBeforeAnythingStarts) {
  ServeSession session;
  session.set_alsa_config(test::write_fake_alsa_config(
      {test::FakeDevice::fixed("S24_LE", 48000, 2), {}}, session.dir().file("fake.conf")));
  PtyProcess& p = session.start();
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 1);
  EXPECT_EQ(p.stderr_text(), "Error: unsupported sample format: I24\n");
  EXPECT_EQ(p.screen(), "");
}

}  // namespace
}  // namespace auralith::testing
