// The silence source: chunk sizes, pacing, and stopping.

#include <gtest/gtest.h>

#include <chrono>

#include "capture/capture_runtime.h"
#include "capture/silence_source.h"
#include "capture_test_support.h"
#include "core/wall_time.h"

namespace auralith {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// A silence source at the given rate and channels, as selection builds one.
SilenceSource silence_at(uint32_t rate, uint16_t channels, std::string reason = "") {
  // The format says I16 even when a test starts the source for uint16_t or float, so the silent
  // value has to follow the template type of the runtime.
  return SilenceSource{std::move(reason), {rate, channels, SampleFormat::I16}};
}

TEST(SilenceSource, ChunkRule) {
  struct Row {
    uint32_t rate;
    uint16_t channels;
    uint64_t frames, samples;
    std::chrono::nanoseconds pause;
  };
  // A chunk is 50 ms of frames rounded down, but at least one, and the pause is the time those
  // frames really last. At 22050 Hz, 1102.5 becomes 1102 frames, so the pause is slightly under 50
  // ms; at 1 Hz, 0.05 is raised to one frame and the pause is a full second.
  const Row rows[] = {
      {24000, 1, 1200, 1200, 50ms},
      {48000, 2, 2400, 4800, 50ms},
      {44100, 1, 2205, 2205, 50ms},
      {22050, 2, 1102, 2204, std::chrono::nanoseconds(49977324)},  // 1102/22050 s
      {30, 1, 1, 1, std::chrono::nanoseconds(33333333)},
      {39, 2, 1, 2, std::chrono::nanoseconds(25641025)},
      {40, 1, 2, 2, 50ms},
      {1, 1, 1, 1, 1s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    SilenceChunking c = silence_chunking({row.rate, row.channels, SampleFormat::I16});
    EXPECT_EQ(c.frames_per_chunk, row.frames);
    EXPECT_EQ(c.samples_per_chunk, row.samples);
    // One nanosecond of slack, since a pause such as 1/39 s is no whole number of nanoseconds and
    // may be rounded either way.
    EXPECT_NEAR(static_cast<double>(c.pause.count()), static_cast<double>(row.pause.count()), 1.0);
  }
}

TEST(SilenceSource, KeepsTheClockOfItsSamples) {
  const StreamFormat format{24000, 2, SampleFormat::I16};
  auto recorder = make_shared_recorder<int16_t>(24000 * 2 * 10, format);
  auto stop = make_stop_flag();
  // Taken before the start, with a second reading after it, because the thread may push its first
  // chunk before the start call returns.
  const UnixNanos started = realtime_now();
  auto runtime = start_capture_runtime<int16_t>(SilenceSource{"test", format}, recorder, stop);
  ASSERT_TRUE(runtime.ok());
  const UnixNanos spawned = realtime_now();
  std::this_thread::sleep_for(600ms);
  stop->store(true);
  runtime->stop();
  const UnixNanos stopped = realtime_now();
  auto guard = recorder->lock();
  const SampleClock& clock = guard.timeline().clock();
  // Each chunk stands for the 50 ms before it was pushed: the first one was
  // pushed once the thread ran, the last one before the source stopped.
  const UnixNanos first_push = *clock.time_of(0) + 50'000'000;
  EXPECT_GE(first_push, started);
  EXPECT_LE(first_push, spawned + 100'000'000);
  // The position just past the last sample maps to the moment the last chunk was pushed, which
  // cannot lie after the stop.
  EXPECT_LE(*clock.time_of(guard->total_written()), stopped);
  // One 50 ms pause may have passed since the last push; the other 100 ms allow for a late
  // wake-up.
  EXPECT_GT(*clock.time_of(guard->total_written()), stopped - 150'000'000);
  // Silence from this source is its normal signal, so it is not recorded as a gap.
  EXPECT_TRUE(guard.timeline().gaps().held().empty());
}

TEST(SilenceSource, KeepsPaceWithoutRunningAhead) {
  auto recorder = make_shared_recorder<int16_t>(48000 * 2 * 10);
  auto stop = make_stop_flag();
  auto start = std::chrono::steady_clock::now();
  auto runtime = start_capture_runtime<int16_t>(silence_at(48000, 2, "test"), recorder, stop);
  ASSERT_TRUE(runtime.ok());
  std::this_thread::sleep_for(1s);
  // Read before the elapsed time is taken, so a delay between the two can only loosen the upper
  // bound below.
  uint64_t total = test::total_written(recorder);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop->store(true);
  runtime->stop();
  // Never ahead of real time by more than the chunk written at once; behind
  // by no more than a loaded machine explains.
  EXPECT_LE(total, static_cast<uint64_t>(elapsed * 96000) + 4800);
  EXPECT_GE(total, 96000u / 2);
  // 2400 frames of 2 channels make 4800 samples, and a chunk shows up in the ring whole or not at
  // all.
  EXPECT_EQ(total % 4800, 0u);
  auto g = recorder->lock();
  EXPECT_EQ(g->peak_level(), 0.0f);
}

TEST(SilenceSource, WritesTheSilentValueOfEachType) {
  auto u16 = make_shared_recorder<uint16_t>(100);
  auto f32 = make_shared_recorder<float>(100);
  // Both runtimes share this flag, so one store ends both.
  auto stop = make_stop_flag();
  auto a = start_capture_runtime<uint16_t>(silence_at(1000, 1), u16, stop);
  auto b = start_capture_runtime<float>(silence_at(1000, 1), f32, stop);
  ASSERT_TRUE(a.ok() && b.ok());
  // With 150 samples written to a ring of 100, each slot has been filled by the source and none
  // still holds its initial value.
  ASSERT_TRUE(wait_until(
      [&] { return test::total_written(u16) >= 150 && test::total_written(f32) >= 150; }));
  stop->store(true);
  a->stop();
  b->stop();
  for (uint16_t v : test::ring_contents(u16)) ASSERT_EQ(v, 32768);
  for (float v : test::ring_contents(f32)) ASSERT_EQ(v, 0.0f);
}

TEST(SilenceSource, StopFlagSetBeforeStartLeavesRingUntouched) {
  auto recorder = make_shared_recorder<int16_t>(1000);
  auto stop = make_stop_flag();
  // Set before the thread exists, so the source has to look at the flag before its first push, not
  // only after a pause.
  stop->store(true);
  auto runtime = start_capture_runtime<int16_t>(silence_at(24000, 1), recorder, stop);
  ASSERT_TRUE(runtime.ok());
  runtime->stop();
  EXPECT_EQ(test::total_written(recorder), 0u);
  EXPECT_EQ(recorder.use_count(), 1);
}

TEST(SilenceSource, StopReturnsWithinAboutOnePause) {
  // One frame per chunk at 2 Hz: a pause of half a second.
  auto recorder = make_shared_recorder<int16_t>(1000);
  auto stop = make_stop_flag();
  auto runtime = start_capture_runtime<int16_t>(silence_at(2, 1), recorder, stop);
  ASSERT_TRUE(runtime.ok());
  // Once the first chunk is in, the thread is most likely inside its half-second pause when the
  // stop arrives, which is the slow case to measure.
  ASSERT_TRUE(wait_until([&] { return test::total_written(recorder) >= 1; }));
  stop->store(true);
  auto before = std::chrono::steady_clock::now();
  runtime->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(recorder.use_count(), 1);
}

TEST(SilenceSource, PoisonedRecorderIsSkippedAndTheThreadCarriesOn) {
  auto recorder = make_shared_recorder<int16_t>(1000);
  testing::poison(*recorder);
  auto stop = make_stop_flag();
  auto runtime = start_capture_runtime<int16_t>(silence_at(1000, 1), recorder, stop);
  ASSERT_TRUE(runtime.ok());
  // At 1000 Hz a chunk is due every 50 ms, so several pushes meet the poisoned ring in this time.
  std::this_thread::sleep_for(200ms);
  stop->store(true);
  runtime->stop();
  // The count can still be read through the lock after poisoning, and zero shows that no chunk got
  // in.
  EXPECT_EQ(test::total_written(recorder), 0u);
}

}  // namespace
}  // namespace auralith
