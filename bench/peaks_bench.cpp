// The overview behind the web page, on a full hour of 48 kHz stereo f32
// (345 600 000 samples, 1.38 GB), each beside its baseline:
//  - read_peaks at 2000 points (target: well under 100 ms), and the whole
//    GET /peaks answer with its JSON, vs one min/max scan of every sample
//    (what an overview without the per-block summary would cost at least);
//  - the longest the writer waits for the lock while overviews are read;
//  - the page's weight in bytes (the one document GET / sends).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "api/handler.h"
#include "api/page_asset.h"
#include "ring/peaks.h"

namespace auralith {
namespace {

constexpr uint64_t kHourStereo48k = 345'600'000;
constexpr uint16_t kChannels = 2;

// One full hour ring, filled once and shared by every benchmark.
SharedRecorderPtr<float> hour_ring() {
  static SharedRecorderPtr<float> ring = [] {
    auto r = make_shared_recorder<float>(kHourStereo48k);
    std::vector<float> block(9600);
    uint64_t n = 0;
    auto guard = r->lock();
    while (n < kHourStereo48k + 12345) {
      for (size_t i = 0; i < block.size(); ++i) {
        block[i] = 0.5f * std::sin(static_cast<float>((n + i) % 48000) * 0.0654f);
      }
      guard->push_slice(block);
      n += block.size();
    }
    return r;
  }();
  return ring;
}

void BM_PeaksFullHour(benchmark::State& state) {
  auto ring = hour_ring();
  const auto points = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    auto peaks = read_peaks(*ring, {}, points, kChannels);
    benchmark::DoNotOptimize(peaks);
  }
}
BENCHMARK(BM_PeaksFullHour)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PeaksRequestFullHour(benchmark::State& state) {
  ApiContext<float> ctx{hour_ring(), RunFacts{}};
  ctx.facts.format = {48000, kChannels, SampleFormat::F32};
  size_t bytes = 0;
  for (auto _ : state) {
    ApiResponse r = handle_request("GET", "/peaks?points=2000", ctx);
    bytes = r.body_bytes().size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PeaksRequestFullHour)->Unit(benchmark::kMillisecond);

void BM_PeaksBaseline_ScanEverySample(benchmark::State& state) {
  auto ring = hour_ring();
  for (auto _ : state) {
    auto guard = ring->lock();
    auto range = sample_range(std::span<const float>(guard->samples(), guard->capacity()));
    benchmark::DoNotOptimize(range);
  }
}
BENCHMARK(BM_PeaksBaseline_ScanEverySample)->Unit(benchmark::kMillisecond)->Iterations(3);

// A writer pushing 100 ms blocks every 2 ms (50 times capture's pace), and
// its longest wait for the lock: while overviews are read back to back, and
// for as long with no reader (the baseline: what the machine's scheduling
// alone costs it).
class Writer {
 public:
  explicit Writer(SharedRecorderPtr<float> ring) : ring_(std::move(ring)), thread_([this] { run(); }) {}
  double finish_us() {
    stop_.store(true);
    thread_.join();
    return static_cast<double>(worst_ns_) / 1000.0;
  }

 private:
  void run() {
    std::vector<float> block(9600, 0.25f);
    while (!stop_.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      std::chrono::steady_clock::duration waited;
      {
        auto guard = ring_->lock();
        waited = std::chrono::steady_clock::now() - t0;
        guard->push_slice(block);
      }
      worst_ns_ = std::max<int64_t>(
          worst_ns_, std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  SharedRecorderPtr<float> ring_;
  std::atomic<bool> stop_{false};
  int64_t worst_ns_ = 0;
  std::thread thread_;
};

void BM_PeaksWriterLongestWait(benchmark::State& state) {
  auto ring = hour_ring();
  Writer writer(ring);
  for (auto _ : state) {
    auto peaks = read_peaks(*ring, {}, 2000, kChannels);
    benchmark::DoNotOptimize(peaks);
  }
  state.counters["writer_max_wait_us"] = writer.finish_us();
}
BENCHMARK(BM_PeaksWriterLongestWait)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_PeaksWriterLongestWaitBaseline_NoReader(benchmark::State& state) {
  auto ring = hour_ring();
  Writer writer(ring);
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  state.counters["writer_max_wait_us"] = writer.finish_us();
}
BENCHMARK(BM_PeaksWriterLongestWaitBaseline_NoReader)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

void BM_PageWeight(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(page_asset().html.size());
  state.counters["page_bytes"] = static_cast<double>(page_asset().html.size());
}
BENCHMARK(BM_PageWeight)->Iterations(1);

}  // namespace
}  // namespace auralith

BENCHMARK_MAIN();
