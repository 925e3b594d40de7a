// The overview behind the web page, on a full hour of 48 kHz stereo f32
// (345 600 000 samples, 1.38 GB), each beside its baseline:
//  - read_peaks at 2000 points (target: well under 100 ms), and the whole
//    GET /peaks answer with its JSON, vs one min/max scan of every sample
//    (what an overview without the per-block summary would cost at least);
//  - the longest the writer waits for the lock while overviews are read;
//  - the page's weight in bytes (the one document GET / sends);
//  - what keeping the summary costs capture: one push of a 200 ms capture
//    period at 48 kHz stereo f32 (into an hour ring) and at 384 kHz x 8 ch
//    f32 (into a minute ring), vs the same push without the summary (the
//    level scan and the copy alone), and the summary's own update.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/handler.h"
#include "api/page_asset.h"
#include "readers/peaks.h"
#include "ring/peak_summary.h"
#include "ring/recorder.h"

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
  explicit Writer(SharedRecorderPtr<float> ring)
      : ring_(std::move(ring)), thread_([this] { run(); }) {}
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

// ---- what the summary costs capture ----

// A capture stream, pushed a period at a time into a ring of its own.
struct PushStream {
  uint32_t rate;
  uint16_t channels;
  uint64_t ring_seconds;
};
constexpr PushStream kPushStreams[] = {{48000, 2, 3600}, {384000, 8, 60}};
constexpr uint32_t kPeriodMs = 200;  // the capture's period

const PushStream& push_stream(benchmark::State& state) {
  const PushStream& s = kPushStreams[state.range(0)];
  state.SetLabel(std::to_string(s.rate / 1000) + " kHz x " + std::to_string(s.channels) +
                 " ch f32, " + std::to_string(s.ring_seconds) + " s ring");
  return s;
}

uint64_t period_samples(const PushStream& s) {
  return uint64_t{s.rate} * kPeriodMs / 1000 * s.channels;
}
uint64_t ring_samples(const PushStream& s) {
  return uint64_t{s.rate} * s.channels * s.ring_seconds;
}

std::vector<float> period_block(const PushStream& s) {
  std::vector<float> block(period_samples(s));
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = 0.5f * std::sin(static_cast<float>(i) * 0.0137f);
  return block;
}

// Per sample, beside the time per push (a period is 200 ms of real time).
void push_counters(benchmark::State& state, const PushStream& s) {
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(period_samples(s)) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The ring's push as capture makes it: level, summary, copy, counters. The
// ring is written through once first, so every page is touched, as in a
// ring that has been recording a while.
void BM_CapturePush(benchmark::State& state) {
  const PushStream& s = push_stream(state);
  Recorder<float> ring(ring_samples(s));
  const auto block = period_block(s);
  for (uint64_t n = 0; n < ring.capacity() + block.size(); n += block.size())
    ring.push_slice(block);
  for (auto _ : state) {
    ring.push_slice(block);
    benchmark::DoNotOptimize(ring.peak_level());
  }
  push_counters(state, s);
}
BENCHMARK(BM_CapturePush)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// The same push without the summary: the level scan, the copy into the
// ring with its wrap, and the counters, in the same storage.
void BM_CapturePushBaseline_NoSummary(benchmark::State& state) {
  const PushStream& s = push_stream(state);
  RingStorage<float> storage(ring_samples(s));
  const auto block = period_block(s);
  const uint64_t capacity = storage.size();
  uint64_t head = 0;
  uint64_t len = 0;
  uint64_t total = 0;
  float peak = 0;
  auto push = [&] {
    const uint64_t n = block.size();
    peak = block_peak(std::span<const float>(block));
    const uint64_t k = std::min(n, capacity - head);
    std::memcpy(storage.data() + head, block.data(), k * sizeof(float));
    if (n > k) std::memcpy(storage.data(), block.data() + k, (n - k) * sizeof(float));
    head = (head + n) % capacity;
    len = std::min(len + n, capacity);
    total += n;
  };
  for (uint64_t n = 0; n < capacity + block.size(); n += block.size()) push();
  for (auto _ : state) {
    push();
    benchmark::DoNotOptimize(peak);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(len + total);
  push_counters(state, s);
}
BENCHMARK(BM_CapturePushBaseline_NoSummary)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// The summary's part alone: the min/max of each 1024-sample block pushed.
void BM_CapturePushSummaryOnly(benchmark::State& state) {
  const PushStream& s = push_stream(state);
  PeakSummary<float> summary(ring_samples(s));
  const auto block = period_block(s);
  uint64_t position = 0;
  for (auto _ : state) {
    summary.note(position, block);
    position += block.size();
    benchmark::ClobberMemory();
  }
  push_counters(state, s);
}
BENCHMARK(BM_CapturePushSummaryOnly)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace auralith

BENCHMARK_MAIN();
