// Live capture through the real libasound, from the fake device plugin that
// libasound loads from a per-test configuration.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_runtime.h"
#include "capture/capture_source.h"
#include "capture_test_support.h"
#include "fixtures/fake_alsa.h"

namespace auralith {
namespace {

using test::FakeAlsaSetup;
using test::FakeDevice;
using test::ScopedAlsaConfig;
using test::wait_until;

// What the fake device's counter signal puts at interleaved sample k.
template <RingSampleType S>
S counter_value(uint64_t k) {
  if constexpr (std::is_same_v<S, float>)
    return static_cast<float>(k % (uint64_t{1} << 24));
  else
    return static_cast<S>(static_cast<uint16_t>(k));
}

template <RingSampleType S>
void expect_counter_capture(CaptureSource source, uint32_t rate, uint16_t channels) {
  const uint64_t per_second = uint64_t{rate} * channels;
  auto recorder = make_shared_recorder<S>(per_second * 10);
  auto stop = make_stop_flag();
  ::testing::internal::CaptureStderr();
  auto runtime = start_capture_runtime<S>(std::move(source), recorder, stop);
  ASSERT_TRUE(runtime.ok()) << runtime.error().report();
  // Several periods and more than one buffer's worth.
  ASSERT_TRUE(wait_until([&] { return test::total_written(recorder) >= per_second * 6 / 10; }));
  runtime->stop();
  const uint64_t after_stop = test::total_written(recorder);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(test::total_written(recorder), after_stop);
  EXPECT_EQ(recorder.use_count(), 1) << "the stream still holds the recorder";
  EXPECT_FALSE(stop->load());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::vector<S> samples = test::ring_contents(recorder);
  ASSERT_EQ(samples.size(), after_stop);
  EXPECT_EQ(samples.size() % channels, 0u);
  for (uint64_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != counter_value<S>(i)) {
      FAIL() << "sample " << i << " is " << +samples[i] << ", expected " << +counter_value<S>(i);
    }
  }
}

TEST(LiveCapture, DeliversEveryDeviceSampleUnchanged) {
  struct Row {
    const char* alsa_format;
    uint32_t rate;
    uint16_t channels;
    SampleFormat expected;
  };
  const Row rows[] = {
      {"FLOAT_LE", 48000, 2, SampleFormat::F32}, {"S16_LE", 44100, 1, SampleFormat::I16},
      {"U16_LE", 22050, 2, SampleFormat::U16},   {"FLOAT_LE", 16000, 6, SampleFormat::F32},
      {"S16_LE", 96000, 2, SampleFormat::I16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.alsa_format) + " " + std::to_string(row.rate) + "x" +
                 std::to_string(row.channels));
    ScopedAlsaConfig alsa(
        FakeAlsaSetup{FakeDevice::fixed(row.alsa_format, row.rate, row.channels), {}});
    CaptureSource source = select_capture_source(24000, 1);
    ASSERT_TRUE(std::holds_alternative<LiveSource>(source)) << source_detail(source);
    StreamFormat p = stream_format(source);
    EXPECT_EQ(p.sample_rate, row.rate);
    EXPECT_EQ(p.channels, row.channels);
    EXPECT_EQ(p.sample_format, row.expected);
    EXPECT_EQ(source_label(source), "mic:default");
    EXPECT_EQ(source_detail(source), "default input device active :: default");
    switch (row.expected) {
      case SampleFormat::F32:
        expect_counter_capture<float>(std::move(source), row.rate, row.channels);
        break;
      case SampleFormat::I16:
        expect_counter_capture<int16_t>(std::move(source), row.rate, row.channels);
        break;
      case SampleFormat::U16:
        expect_counter_capture<uint16_t>(std::move(source), row.rate, row.channels);
        break;
      default:
        FAIL();
    }
  }
}

TEST(LiveCapture, DeviceGoneIsReportedOnceAndEndsTheRun) {
  FakeDevice device = FakeDevice::fixed("S16_LE", 48000, 2);
  device.gone_after = 30000;  // 625 ms, not a whole number of periods
  ScopedAlsaConfig alsa(FakeAlsaSetup{device, {}});
  auto recorder = make_shared_recorder<int16_t>(48000 * 2 * 10);
  auto stop = make_stop_flag();
  ::testing::internal::CaptureStderr();
  auto runtime = start_capture_runtime<int16_t>(select_capture_source(24000, 1), recorder, stop);
  ASSERT_TRUE(runtime.ok()) << runtime.error().report();
  EXPECT_TRUE(wait_until([&] { return stop->load(); }));
  // Long enough for a repeated report to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  runtime->stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "stream error: The requested device is no longer available. For example, it has been "
            "unplugged.\n");
  // What the device made before it went is kept, short of at most the
  // partial period it could not hand over (well under 250 ms), and nothing
  // after.
  std::vector<int16_t> samples = test::ring_contents(recorder);
  ASSERT_LE(samples.size(), 30000u * 2);
  ASSERT_GE(samples.size(), (30000u - 12000u) * 2);
  ASSERT_EQ(samples.size() % 2, 0u);
  for (uint64_t i = 0; i < samples.size(); ++i)
    ASSERT_EQ(samples[i], counter_value<int16_t>(i)) << i;
}

// Finds where the counter resumes after the silence that replaced the lost
// time, and checks that from there on each sample's position in the ring
// matches its position in wall-clock time (the counter is time-based).
void expect_gap_filled_to_wall_clock(const std::vector<float>& samples, uint64_t per_second,
                                     uint64_t expected_gap_at_least) {
  uint64_t i = 0;
  while (i < samples.size() && samples[i] == counter_value<float>(i)) ++i;
  const uint64_t gap_start = i;
  ASSERT_LT(gap_start, samples.size()) << "no gap in the capture";
  while (i < samples.size() && samples[i] == 0.0f) ++i;
  const uint64_t gap_end = i;
  ASSERT_LT(gap_end + per_second / 10, samples.size()) << "capture did not resume";
  EXPECT_GE(gap_end - gap_start, expected_gap_at_least);
  // Allowed error: 40 ms, for the time between the device's restart and the
  // moment the stream reads the clock.
  const double tolerance = static_cast<double>(per_second) * 0.04;
  for (uint64_t j = gap_end; j < samples.size(); ++j) {
    double drift = static_cast<double>(samples[j]) - static_cast<double>(j);
    ASSERT_LE(std::fabs(drift), tolerance) << "sample " << j << " holds " << samples[j];
    if (j + 1 < samples.size() && samples[j + 1] != samples[j] + 1.0f) {
      FAIL() << "counter broken again at " << j + 1;
    }
  }
}

TEST(LiveCapture, OverrunIsRecoveredAndTheLostTimeFilledWithSilence) {
  struct Row {
    const char* name;
    bool stall_in_device;  // else the reader is held up past the buffer time
  };
  for (Row row : {Row{"device stalls then overruns", true}, Row{"reader blocked", false}}) {
    SCOPED_TRACE(row.name);
    FakeDevice device = FakeDevice::fixed("FLOAT_LE", 48000, 1);
    if (row.stall_in_device) {
      device.overrun_at = 9600;  // 200 ms
      device.overrun_stall_ms = 600;
    }
    ScopedAlsaConfig alsa(FakeAlsaSetup{device, {}});
    auto recorder = make_shared_recorder<float>(48000 * 20);
    auto stop = make_stop_flag();
    ::testing::internal::CaptureStderr();
    // Written on the capture thread, read here only after stop() joined it.
    std::vector<uint64_t> overruns;
    auto runtime = start_capture_runtime<float>(
        select_capture_source(24000, 1), recorder, stop,
        [&overruns](uint64_t silent_frames) { overruns.push_back(silent_frames); });
    ASSERT_TRUE(runtime.ok()) << runtime.error().report();
    ASSERT_TRUE(wait_until([&] { return test::total_written(recorder) >= 9600; }));
    if (!row.stall_in_device) {
      // Holding the ring's lock stops the capture thread inside its data
      // callback for longer than the device buffers.
      auto guard = recorder->lock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    }
    // The silence that stands in for the loss comes first (up to 1.6 s), then
    // at least a second of audio again.
    const uint64_t resumed_target = test::total_written(recorder) + 48000 * 2;
    ASSERT_TRUE(
        wait_until([&] { return test::total_written(recorder) >= resumed_target + 48000; }));
    runtime->stop();
    EXPECT_FALSE(stop->load()) << "an overrun must not end the run";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Both rows lose well over 400 ms: a 600 ms stall, or a one-second
    // buffer overwritten during a 1.6 s wait.
    expect_gap_filled_to_wall_clock(test::ring_contents(recorder), 48000, 48000 * 4 / 10);
    ASSERT_EQ(overruns.size(), 1u) << "one overrun, told once";
    EXPECT_GE(overruns[0], 48000u * 4 / 10);
  }
}

TEST(LiveCapture, StopIsPromptAndReleasesTheRecorder) {
  ScopedAlsaConfig alsa(FakeAlsaSetup{FakeDevice::fixed("FLOAT_LE", 8000, 1), {}});
  auto recorder = make_shared_recorder<float>(8000 * 10);
  auto stop = make_stop_flag();
  auto runtime = start_capture_runtime<float>(select_capture_source(24000, 1), recorder, stop);
  ASSERT_TRUE(runtime.ok()) << runtime.error().report();
  ASSERT_TRUE(wait_until([&] { return test::total_written(recorder) > 0; }));
  auto before = std::chrono::steady_clock::now();
  runtime->stop();
  // A blocking read would wait for the next period; a poll with a wake-up
  // descriptor does not. Generous bound for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(recorder.use_count(), 1);
  runtime->stop();  // a second stop is harmless
}

TEST(LiveCapture, DroppingTheRuntimeClosesTheStream) {
  ScopedAlsaConfig alsa(FakeAlsaSetup{FakeDevice::fixed("S16_LE", 48000, 2), {}});
  auto recorder = make_shared_recorder<int16_t>(48000 * 2 * 10);
  {
    auto runtime =
        start_capture_runtime<int16_t>(select_capture_source(24000, 1), recorder, make_stop_flag());
    ASSERT_TRUE(runtime.ok()) << runtime.error().report();
    CaptureRuntime moved = std::move(*runtime);
    ASSERT_TRUE(wait_until([&] { return test::total_written(recorder) > 0; }));
  }
  const uint64_t total = test::total_written(recorder);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(test::total_written(recorder), total);
  EXPECT_EQ(recorder.use_count(), 1);
}

TEST(LiveCapture, PoisonedRecorderDropsBuffersQuietly) {
  ScopedAlsaConfig alsa(FakeAlsaSetup{FakeDevice::fixed("S16_LE", 48000, 2), {}});
  auto recorder = make_shared_recorder<int16_t>(48000 * 2);
  testing::poison(*recorder);
  auto stop = make_stop_flag();
  auto runtime = start_capture_runtime<int16_t>(select_capture_source(24000, 1), recorder, stop);
  ASSERT_TRUE(runtime.ok()) << runtime.error().report();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  runtime->stop();
  EXPECT_EQ(test::total_written(recorder), 0u);
  EXPECT_FALSE(stop->load());
}

TEST(LiveCapture, BuildFailuresNameTheDeviceAndKeepTheCause) {
  struct Row {
    const char* name;
    FakeDevice device_at_build;
    const char* cause;
  };
  FakeDevice gone = FakeDevice::fixed("FLOAT_LE", 48000, 2);
  gone.open_error = 19;  // ENODEV
  const Row rows[] = {
      {"configuration refused", FakeDevice::fixed("S16_LE", 48000, 2),
       "The requested stream configuration is not supported by the device."},
      {"rate refused", FakeDevice::fixed("FLOAT_LE", 44100, 2),
       "The requested stream configuration is not supported by the device."},
      {"device gone", gone,
       "The requested device is no longer available. For example, it has been unplugged."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureSource source;
    {
      ScopedAlsaConfig alsa(FakeAlsaSetup{FakeDevice::fixed("FLOAT_LE", 48000, 2), {}});
      source = select_capture_source(24000, 1);
    }
    ASSERT_TRUE(std::holds_alternative<LiveSource>(source));
    ScopedAlsaConfig changed(FakeAlsaSetup{row.device_at_build, {}});
    auto recorder = make_shared_recorder<float>(1000);
    auto runtime = start_capture_runtime<float>(std::move(source), recorder, make_stop_flag());
    ASSERT_FALSE(runtime.ok());
    EXPECT_EQ(runtime.error().message(), "failed to build input stream for default");
    ASSERT_EQ(runtime.error().causes().size(), 1u);
    EXPECT_EQ(runtime.error().causes()[0], row.cause);
    EXPECT_EQ(recorder.use_count(), 1);
  }
}

// What a reconnecting stream told about the device, in order; written on
// the capture thread, read here only after stop() joined it.
struct DeviceEvents {
  std::vector<std::pair<bool, uint64_t>> seen;
  Reconnect reconnect() {
    Reconnect r;
    r.enabled = true;
    r.on_change = [this](bool lost, uint64_t frames) { seen.emplace_back(lost, frames); };
    return r;
  }
};

// The device vanishes at 0.5 s and is back 1.2 s later: the stream writes
// silence meanwhile, reopens it and goes on where the wall clock says, and
// what the device delivered before and after is exact.
TEST(LiveCaptureReconnect, SilenceWhileTheDeviceIsGoneThenCaptureResumes) {
  FakeDevice device = FakeDevice::fixed("FLOAT_LE", 48000, 1);
  device.gone_after = 24000;
  device.gone_for_ms = 1200;
  ScopedAlsaConfig alsa(FakeAlsaSetup{device, {}});
  auto recorder = make_shared_recorder<float>(48000 * 20);
  auto stop = make_stop_flag();
  DeviceEvents events;
  std::atomic<bool> back{false};
  Reconnect reconnect = events.reconnect();
  reconnect.on_change = [&, inner = reconnect.on_change](bool lost, uint64_t frames) {
    inner(lost, frames);
    if (!lost) back = true;
  };
  ::testing::internal::CaptureStderr();
  auto runtime = start_capture_runtime<float>(select_capture_source(24000, 1), recorder, stop, {},
                                              std::move(reconnect));
  ASSERT_TRUE(runtime.ok()) << runtime.error().report();
  ASSERT_TRUE(wait_until([&] { return back.load(); }));
  const uint64_t resumed_target = test::total_written(recorder) + 48000 / 2;
  ASSERT_TRUE(wait_until([&] { return test::total_written(recorder) >= resumed_target; }));
  runtime->stop();
  EXPECT_FALSE(stop->load()) << "the run goes on";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::vector<float> samples = test::ring_contents(recorder);
  // The gap: at least the outage (1.2 s, less the retry cadence's slack
  // that can only lengthen it), never shorter.
  expect_gap_filled_to_wall_clock(samples, 48000, 48000 * 12 / 10);
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[0], std::make_pair(true, uint64_t{0}));
  EXPECT_FALSE(events.seen[1].first);
  // The reported silence is the zero run in the ring, to the frame.
  uint64_t first_zero = 1;  // sample 0 of the counter is itself 0
  while (samples[first_zero] != 0.0f) ++first_zero;
  uint64_t end = first_zero;
  while (samples[end] == 0.0f) ++end;
  EXPECT_EQ(end - first_zero, events.seen[1].second);
  // ... and it is one gap in the ring's record, caused by the lost device.
  auto guard = recorder->lock();
  const auto& held = guard.timeline().gaps().held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.front().cause, GapCause::DeviceLost);
  EXPECT_EQ(held.front().position, first_zero);
  EXPECT_EQ(held.front().samples, end - first_zero);
  // Silence was written in real time while the device was away, not all at once.
  EXPECT_LE(events.seen[1].second, 48000u * 3);
}

// Back in a format the ring cannot take: the stream ends with a message that
// says so, and what was captured stays.
TEST(LiveCaptureReconnect, DeviceBackInAnotherFormatEndsTheStream) {
  FakeDevice device = FakeDevice::fixed("FLOAT_LE", 48000, 2);
  device.gone_after = 9600;
  device.gone_for_ms = 100;
  device.back_formats = {"S16_LE"};
  ScopedAlsaConfig alsa(FakeAlsaSetup{device, {}});
  auto recorder = make_shared_recorder<float>(48000 * 2 * 20);
  auto stop = make_stop_flag();
  DeviceEvents events;
  ::testing::internal::CaptureStderr();
  auto runtime = start_capture_runtime<float>(select_capture_source(24000, 1), recorder, stop, {},
                                              events.reconnect());
  ASSERT_TRUE(runtime.ok()) << runtime.error().report();
  EXPECT_TRUE(wait_until([&] { return stop->load(); }));
  runtime->stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "stream error: the input device came back in another format: it no longer records "
            "2ch / 48000 Hz / F32 (The requested stream configuration is not supported by the "
            "device.)\n");
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_TRUE(events.seen[0].first);
  std::vector<float> samples = test::ring_contents(recorder);
  ASSERT_GE(samples.size(), 2u * 4800);
  for (uint64_t i = 0; i < 2 * 4800; ++i) ASSERT_EQ(samples[i], counter_value<float>(i)) << i;
}

}  // namespace
}  // namespace auralith
