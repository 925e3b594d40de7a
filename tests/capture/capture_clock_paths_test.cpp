// The capture loop's paths that time decides (the silence while a device is
// gone, the moment it is tried again, the audio an overrun lost) on a clock
// the test moves, against the fake device through the real libasound. The
// device still delivers its audio in real time; what the loop reads from the
// clock comes from the test alone, so the counts are exact.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_runtime.h"
#include "capture/capture_source.h"
#include "capture_test_support.h"
#include "core/mutex.h"
#include "fake_capture_clock.h"
#include "fixtures/fake_alsa.h"

namespace auralith {
namespace {

using namespace std::chrono_literals;
using test::FakeAlsaSetup;
using test::FakeCaptureClock;
using test::FakeDevice;
using test::ScopedAlsaConfig;
using test::wait_until;

constexpr uint64_t kRate = 48000;

// What the stream tells, from the capture thread, read by the test while it
// runs.
class Told {
 public:
  Reconnect reconnect() {
    Reconnect r;
    r.enabled = true;
    r.on_change = [this](bool lost, uint64_t frames) {
      MutexLock lock(mutex_);
      changes_.emplace_back(lost, frames);
    };
    return r;
  }
  OverrunCallback on_overrun() {
    return [this](uint64_t frames) {
      MutexLock lock(mutex_);
      overruns_.push_back(frames);
    };
  }
  std::vector<std::pair<bool, uint64_t>> changes() {
    MutexLock lock(mutex_);
    return changes_;
  }
  GapCallback on_gap() {
    return [this](const Gap& gap) {
      MutexLock lock(mutex_);
      gaps_.push_back(gap);
    };
  }
  std::vector<Gap> gaps() {
    MutexLock lock(mutex_);
    return gaps_;
  }
  std::vector<uint64_t> overruns() {
    MutexLock lock(mutex_);
    return overruns_;
  }

 private:
  Mutex mutex_;
  std::vector<std::pair<bool, uint64_t>> changes_ GUARDED_BY(mutex_);
  std::vector<uint64_t> overruns_ GUARDED_BY(mutex_);
  std::vector<Gap> gaps_ GUARDED_BY(mutex_);
};

// The one gap the ring holds on record.
Gap only_gap(const SharedRecorderPtr<float>& recorder) {
  auto guard = recorder->lock();
  const auto& held = guard.timeline().gaps().held();
  EXPECT_EQ(held.size(), 1u);
  return held.empty() ? Gap{} : held.front();
}

// The device goes after its first period and is back at once; the clock says
// when. Silence goes in at the pace of the clock, the device is tried again
// exactly a second after it went, and the silence is then what the clock
// says to the frame.
TEST(CaptureClockPaths, LostDeviceIsFilledToTheClockAndReopenedOnTheSecond) {
  FakeDevice device = FakeDevice::fixed("FLOAT_LE", kRate, 1);
  device.gone_after = 9600;
  device.gone_for_ms = 0;
  ScopedAlsaConfig alsa(FakeAlsaSetup{device, {}});
  auto recorder = make_shared_recorder<float>(kRate * 20);
  auto stop = make_stop_flag();
  FakeCaptureClock clock;
  Told told;
  ::testing::internal::CaptureStderr();
  auto runtime = start_capture_runtime<float>(select_capture_source(24000, 1), recorder, stop, {},
                                              told.reconnect(), clock);
  ASSERT_TRUE(runtime.ok()) << runtime.error().report();

  ASSERT_TRUE(wait_until([&] { return !told.changes().empty(); }));
  // The clock has not moved since the start: nothing is owed yet.
  const uint64_t read = test::total_written(recorder);
  ASSERT_GT(read, 0u);
  ASSERT_LT(read, kRate / 2);

  // Half a second on: silence up to it, and no attempt to reopen yet.
  clock.advance(500ms);
  ASSERT_TRUE(wait_until([&] { return test::total_written(recorder) >= kRate / 2; }));
  EXPECT_EQ(test::total_written(recorder), kRate / 2);
  EXPECT_EQ(told.changes().size(), 1u);

  // A second after the loss the device is tried, found, and restarted.
  clock.advance(500ms);
  ASSERT_TRUE(wait_until([&] { return told.changes().size() == 2; }));
  runtime->stop();
  EXPECT_FALSE(stop->load()) << "the run goes on";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::vector<std::pair<bool, uint64_t>> changes = told.changes();
  EXPECT_EQ(changes[0], std::make_pair(true, uint64_t{0}));
  EXPECT_EQ(changes[1], std::make_pair(false, kRate - read));
  const Gap gap = only_gap(recorder);
  EXPECT_EQ(gap.cause, GapCause::DeviceLost);
  EXPECT_EQ(gap.position, read);
  EXPECT_EQ(gap.samples, kRate - read);
}

// The device stalls after its first period until the test lets it overrun,
// three seconds (by the clock) after the start: the silence that stands in
// for the loss fills those seconds to the frame.
TEST(CaptureClockPaths, OverrunFillsTheTimeTheClockSaysWasLost) {
  const std::string hold =
      ::testing::TempDir() + "auralith-overrun-hold-" + std::to_string(::getpid());
  std::filesystem::remove(hold);
  FakeDevice device = FakeDevice::fixed("FLOAT_LE", kRate, 1);
  device.overrun_at = 9600;
  device.overrun_hold = hold;
  ScopedAlsaConfig alsa(FakeAlsaSetup{device, {}});
  auto recorder = make_shared_recorder<float>(kRate * 20);
  auto stop = make_stop_flag();
  FakeCaptureClock clock;
  Told told;
  ::testing::internal::CaptureStderr();
  auto runtime = start_capture_runtime<float>(select_capture_source(24000, 1), recorder, stop,
                                              told.on_overrun(), {}, clock);
  ASSERT_TRUE(runtime.ok()) << runtime.error().report();
  ASSERT_TRUE(wait_until([&] { return test::total_written(recorder) >= 9600; }));
  const uint64_t read = test::total_written(recorder);

  clock.advance(3s);
  std::ofstream(hold).put('\n');
  ASSERT_TRUE(wait_until([&] { return !told.overruns().empty(); }));
  runtime->stop();
  std::filesystem::remove(hold);
  EXPECT_FALSE(stop->load()) << "an overrun must not end the run";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(told.overruns(), std::vector<uint64_t>{3 * kRate - read});
  const Gap gap = only_gap(recorder);
  EXPECT_EQ(gap.cause, GapCause::Overrun);
  EXPECT_EQ(gap.position, read);
  EXPECT_EQ(gap.samples, 3 * kRate - read);
}

// The gap an overrun leaves is told once, whole, as the record holds it, and
// only once audio follows it: never a piece per block of silence.
TEST(CaptureClockPaths, AGapIsToldOnceWholeWhenAudioFollowsIt) {
  const std::string hold = ::testing::TempDir() + "auralith-gap-hold-" + std::to_string(::getpid());
  std::filesystem::remove(hold);
  FakeDevice device = FakeDevice::fixed("FLOAT_LE", kRate, 1);
  device.overrun_at = 9600;
  device.overrun_hold = hold;
  ScopedAlsaConfig alsa(FakeAlsaSetup{device, {}});
  auto recorder = make_shared_recorder<float>(kRate * 20);
  auto stop = make_stop_flag();
  FakeCaptureClock clock;
  Told told;
  ::testing::internal::CaptureStderr();
  auto runtime = start_capture_runtime<float>(select_capture_source(24000, 1), recorder, stop,
                                              told.on_overrun(), {}, clock, told.on_gap());
  ASSERT_TRUE(runtime.ok()) << runtime.error().report();
  ASSERT_TRUE(wait_until([&] { return test::total_written(recorder) >= 9600; }));
  EXPECT_TRUE(told.gaps().empty());

  clock.advance(2s);
  std::ofstream(hold).put('\n');
  ASSERT_TRUE(wait_until([&] { return !told.gaps().empty(); }));
  // Audio after the gap, and still one gap told.
  const uint64_t after = test::total_written(recorder) + kRate / 4;
  ASSERT_TRUE(wait_until([&] { return test::total_written(recorder) >= after; }));
  runtime->stop();
  std::filesystem::remove(hold);
  (void)::testing::internal::GetCapturedStderr();

  ASSERT_EQ(told.gaps().size(), 1u);
  EXPECT_EQ(told.gaps()[0], only_gap(recorder));
  EXPECT_EQ(told.gaps()[0].cause, GapCause::Overrun);
}

// Closing the stream while it waits on the clock for a device that is gone
// ends that wait: the clock need not move for the stream to stop, and what
// it never reached is never written.
TEST(CaptureClockPaths, StopEndsTheWaitForALostDevice) {
  FakeDevice device = FakeDevice::fixed("FLOAT_LE", kRate, 1);
  device.gone_after = 9600;  // and gone for good
  ScopedAlsaConfig alsa(FakeAlsaSetup{device, {}});
  auto recorder = make_shared_recorder<float>(kRate * 20);
  auto stop = make_stop_flag();
  FakeCaptureClock clock;
  Told told;
  auto runtime = start_capture_runtime<float>(select_capture_source(24000, 1), recorder, stop, {},
                                              told.reconnect(), clock);
  ASSERT_TRUE(runtime.ok()) << runtime.error().report();
  ASSERT_TRUE(wait_until([&] { return !told.changes().empty(); }));
  const uint64_t read = test::total_written(recorder);
  runtime->stop();
  EXPECT_EQ(test::total_written(recorder), read);
  EXPECT_EQ(told.changes().size(), 1u);
  EXPECT_EQ(recorder.use_count(), 1);
}

}  // namespace
}  // namespace auralith
