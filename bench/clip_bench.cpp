// Clip costs, each against what it must stay under:
//  - the level trigger's scan of a second of 48 kHz stereo (i16 and f32): its
//    share of one core, which must stay under 1 % (the "core_share" counter);
//  - saving a clip of a minute of 48 kHz stereo i16 (FLAC) and f32 (WAV)
//    from its spool: the speed in multiples of real time;
//  - the time from a clip's last sample being pushed into a live ring to its
//    file and sidecar being complete, through the keeper's writer thread.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clips/clip_file.h"
#include "clips/clip_keeper.h"
#include "clips/level_trigger.h"
#include "ring/recorder.h"

namespace auralith {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr uint64_t kSecond = uint64_t{kRate} * kChannels;

// Speech-like noise around -30 dBFS with louder moments.
template <RingSampleType S>
std::vector<S> noise(uint64_t samples) {
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0.0f, 0.03f);
  std::vector<S> out(samples);
  for (uint64_t i = 0; i < samples; ++i) {
    const float v = std::clamp(n(rng) * (i % kSecond < kSecond / 10 ? 8.0f : 1.0f), -1.0f, 1.0f);
    if constexpr (std::is_same_v<S, float>) {
      out[i] = v;
    } else if constexpr (std::is_same_v<S, int16_t>) {
      out[i] = static_cast<int16_t>(v * 32767.0f);
    } else {
      out[i] = static_cast<uint16_t>(static_cast<int>(v * 32767.0f) + 32768);
    }
  }
  return out;
}

std::string scratch_dir(const char* name) {
  const std::string dir = (std::filesystem::temp_directory_path() / name).string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

template <RingSampleType S>
void BM_LevelTriggerSecond(benchmark::State& state) {
  const std::vector<S> second = noise<S>(kSecond);
  LevelWatch<S> watch(level_of_dbfs(-30), kSecond * 5, kSecond / 100, 0);
  std::vector<TriggerEvent> events;
  for (auto _ : state) {
    // In the pieces the writer copies per lock hold.
    for (uint64_t at = 0; at < second.size(); at += 16 * 1024) {
      watch.scan(
          std::span<const S>(second).subspan(at, std::min<uint64_t>(16 * 1024, second.size() - at)),
          events);
    }
    benchmark::DoNotOptimize(events.data());
    events.clear();
  }
  // Seconds of CPU per second of audio.
  state.counters["core_share"] = benchmark::Counter(
      1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LevelTriggerSecond<int16_t>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LevelTriggerSecond<float>)->Unit(benchmark::kMicrosecond);

template <RingSampleType S>
void BM_ClipSaveMinute(benchmark::State& state) {
  const std::string dir = scratch_dir("auralith-clip-bench");
  const StreamFormat format{kRate, kChannels, SampleTraits<S>::format};
  const uint64_t samples = 60 * kSecond;
  const std::vector<S> minute = noise<S>(samples);
  auto spool = ClipSpool::open(dir);
  if (!spool) {
    state.SkipWithError(spool.error().message().c_str());
    return;
  }
  const auto bytes = std::as_bytes(std::span<const S>(minute));
  (void)spool->append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  ClipInfo clip;
  clip.samples = samples;
  clip.path = dir + "/minute." + std::string(clip_extension(format));
  const ClipSamples<S> read = [&](uint64_t offset, std::span<S> out) {
    return spool->read(offset * sizeof(S),
                       {reinterpret_cast<uint8_t*>(out.data()), out.size() * sizeof(S)});
  };
  for (auto _ : state) {
    Status written = write_clip_audio<S>(clip, format, read);
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
  // Seconds of audio saved per second of wall time.
  state.counters["x_real_time"] =
      benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ClipSaveMinute<int16_t>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClipSaveMinute<float>)->Unit(benchmark::kMillisecond)->UseRealTime();

// A clip of 10 s whose last block is pushed at the start of the timing; the
// timing ends when the keeper's hook says the file is complete.
void BM_ClipLastSampleToFile(benchmark::State& state) {
  const std::string dir = scratch_dir("auralith-clip-latency");
  const StreamFormat format{kRate, kChannels, SampleFormat::I16};
  auto ring = make_shared_recorder<int16_t>(30 * kSecond, format);
  auto keeper = start_clip_keeper<int16_t>(ring, format, ClipKeeperOptions{.dir = dir});
  if (!keeper) {
    state.SkipWithError(keeper.error().message().c_str());
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  uint64_t saved = 0;
  (*keeper)->add_saved_hook([&](const ClipInfo&) {
    std::lock_guard lock(m);
    ++saved;
    cv.notify_all();
  });
  const std::vector<int16_t> block = noise<int16_t>(kSecond / 100);
  auto push = [&] {
    auto guard = ring->lock();
    guard.push_block(block, BlockTiming{});
  };
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t start = ring->published_total();
    auto kept = (*keeper)->keep_clip(ClipRequest{ClipPositions{start, 10 * kSecond}, "bench"},
                                     ClipCause::Api);
    if (!kept) {
      state.SkipWithError(kept.error().error.message().c_str());
      break;
    }
    // All but the last block, paced so the writer follows as it would.
    for (int i = 0; i < 999; ++i) {
      push();
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint64_t before = 0;
    {
      std::lock_guard lock(m);
      before = saved;
    }
    state.ResumeTiming();
    push();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return saved > before; });
  }
  (*keeper)->finish();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ClipLastSampleToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace auralith

BENCHMARK_MAIN();
