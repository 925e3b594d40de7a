// Ring costs, each beside the baseline it is judged against:
//  - push_slice of 4096-sample blocks vs memcpy, and vs memcpy plus a
//    vectorised max-abs scan (what an append with a peak must do at least);
//  - cutting and encoding a 10-million-sample window vs memcpy;
//  - the shutdown export of a 1.38 GB f32 ring vs one plain write of the bytes;
//  - a full-ring 1.38 GB read streamed as the API serves it, while a
//    capture-like writer runs: the writer's longest wait for the lock (vs
//    the whole-copy hold of a single cut) and the read's extra peak memory
//    (vs the memory the API reserves for it, and the response size);
//  - first touch of fresh memory with and without transparent huge pages.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "api/handler.h"
#include "core/byte_buffer.h"
#include "readers/export.h"
#include "readers/window.h"
#include "readers/window_stream.h"
#include "ring/recorder.h"

namespace auralith {
namespace {

// The stream format of a ring of S at the given rate and channel count.
template <RingSampleType S>
StreamFormat stream_of(const Recorder<S>&, uint32_t rate, uint16_t channels) {
  return {rate, channels, SampleTraits<S>::format};
}

constexpr size_t kBlock = 4096;
constexpr uint64_t kPushRing = 1 << 22;
constexpr uint64_t kWindow = 10'000'000;
constexpr uint64_t kHourStereo48k = 345'600'000;  // 1.38 GB as f32

benchmark::Counter ns_per_sample(double samples_per_iteration) {
  return benchmark::Counter(
      samples_per_iteration * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class S>
std::vector<S> test_block(size_t n) {
  std::vector<S> v(n);
  for (size_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<S, float>) {
      v[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
    } else {
      v[i] = static_cast<S>(static_cast<int>(std::sin(i * 0.01) * 16000) +
                            (std::is_same_v<S, uint16_t> ? 32768 : 0));
    }
  }
  return v;
}

// ---- push ----

template <class S>
void BM_Push(benchmark::State& state) {
  Recorder<S> r(kPushRing);
  auto block = test_block<S>(kBlock);
  for (auto _ : state) {
    r.push_slice(block);
    benchmark::DoNotOptimize(r.peak_level());
  }
  state.counters["ns_per_sample"] = ns_per_sample(kBlock);
}

template <class S>
void BM_PushBaseline_Memcpy(benchmark::State& state) {
  std::vector<S> ring(kPushRing);
  auto block = test_block<S>(kBlock);
  size_t head = 0;
  for (auto _ : state) {
    std::memcpy(ring.data() + head, block.data(), kBlock * sizeof(S));
    head = (head + kBlock) % kPushRing;
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_sample"] = ns_per_sample(kBlock);
}

// The lower bound of an append with a peak: the copy plus a max-abs scan in
// the widest vectors every x86-64 has (no NaN rule, no per-type scaling).
float limit_peak(const float* p, size_t n) {
#ifdef __SSE2__
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    a = _mm_max_ps(a, _mm_and_ps(_mm_loadu_ps(p + i), abs_mask));
    b = _mm_max_ps(b, _mm_and_ps(_mm_loadu_ps(p + i + 4), abs_mask));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(a, b));
  float m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#else
  float m = 0;
  size_t i = 0;
#endif
  for (float v : std::span<const float>(p + i, n - i)) m = std::max(m, std::fabs(v));
  return m;
}

float limit_peak(const int16_t* p, size_t n) {
#ifdef __SSE2__
  __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    lo = _mm_min_epi16(lo, v);
    hi = _mm_max_epi16(hi, v);
  }
  alignas(16) int16_t l[8], h[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(l), lo);
  _mm_store_si128(reinterpret_cast<__m128i*>(h), hi);
  int m = 0;
  for (int k = 0; k < 8; ++k) m = std::max({m, -static_cast<int>(l[k]), static_cast<int>(h[k])});
#else
  int m = 0;
  size_t i = 0;
#endif
  for (int16_t v : std::span<const int16_t>(p + i, n - i)) m = std::max(m, std::abs(int{v}));
  return static_cast<float>(m) / 32767.0f;
}

float limit_peak(const uint16_t* p, size_t n) {
  return limit_peak(reinterpret_cast<const int16_t*>(p), n);  // same work
}

template <class S>
void BM_PushBaseline_MemcpyPeak(benchmark::State& state) {
  std::vector<S> ring(kPushRing);
  auto block = test_block<S>(kBlock);
  size_t head = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limit_peak(block.data(), kBlock));
    std::memcpy(ring.data() + head, block.data(), kBlock * sizeof(S));
    head = (head + kBlock) % kPushRing;
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_sample"] = ns_per_sample(kBlock);
}

BENCHMARK(BM_Push<float>);
BENCHMARK(BM_PushBaseline_Memcpy<float>);
BENCHMARK(BM_PushBaseline_MemcpyPeak<float>);
BENCHMARK(BM_Push<int16_t>);
BENCHMARK(BM_PushBaseline_Memcpy<int16_t>);
BENCHMARK(BM_PushBaseline_MemcpyPeak<int16_t>);
BENCHMARK(BM_Push<uint16_t>);
BENCHMARK(BM_PushBaseline_Memcpy<uint16_t>);
BENCHMARK(BM_PushBaseline_MemcpyPeak<uint16_t>);

// ---- a 10-million-sample window ----

template <class S>
SharedRecorderPtr<S> filled_ring(uint64_t capacity) {
  auto shared = make_shared_recorder<S>(capacity);
  auto block = test_block<S>(1 << 16);
  auto g = shared->lock();
  for (uint64_t n = 0; n < capacity + (1 << 16) * 3; n += block.size()) g->push_slice(block);
  return shared;
}

// The window is read into a fresh response buffer each time, as the server
// does; memcpy into a fresh buffer is the fair baseline, memcpy into a warm
// one the pure copy.
template <class S, SliceFormat F>
void BM_Window10M(benchmark::State& state) {
  auto shared = filled_ring<S>(kWindow + kWindow / 3);
  for (auto _ : state) {
    auto body = read_window_bytes(*shared, 12345, kWindow, F, {48000, 1, SampleTraits<S>::format});
    if (!body.ok()) state.SkipWithError(body.error().error.message().c_str());
    benchmark::DoNotOptimize(body->data());
  }
  state.counters["ns_per_sample"] = ns_per_sample(kWindow);
}

template <class S>
void BM_WindowBaseline_MemcpyFresh(benchmark::State& state) {
  std::vector<S> src = test_block<S>(kWindow);
  for (auto _ : state) {
    ByteBuffer out(kWindow * sizeof(S));
    std::memcpy(out.data(), src.data(), kWindow * sizeof(S));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns_per_sample"] = ns_per_sample(kWindow);
}

template <class S>
void BM_WindowBaseline_MemcpyWarm(benchmark::State& state) {
  std::vector<S> src = test_block<S>(kWindow);
  std::vector<S> dst(kWindow);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kWindow * sizeof(S));
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_sample"] = ns_per_sample(kWindow);
}

BENCHMARK(BM_Window10M<float, SliceFormat::Wav>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Window10M<float, SliceFormat::Raw>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowBaseline_MemcpyFresh<float>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowBaseline_MemcpyWarm<float>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Window10M<int16_t, SliceFormat::Wav>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Window10M<uint16_t, SliceFormat::Wav>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowBaseline_MemcpyFresh<int16_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowBaseline_MemcpyWarm<int16_t>)->Unit(benchmark::kMillisecond);

// ---- the hour-long f32 ring: export and full-ring read ----

SharedRecorderPtr<float>& hour_ring_ptr() {
  static SharedRecorderPtr<float> ring = filled_ring<float>(kHourStereo48k);
  return ring;
}

SharedRecorder<float>& hour_ring() {
  static SharedRecorderPtr<float>& ring = hour_ring_ptr();
  return *ring;
}

// tmpfs by default: on a disk, dirty-page writeback from earlier runs swings
// a 1.38 GB write between one and ten seconds and hides the cost measured.
// AURALITH_BENCH_DIR picks another place.
std::string bench_file() {
  const char* dir = std::getenv("AURALITH_BENCH_DIR");
  std::string base = dir != nullptr ? dir : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  return base + "/auralith-ring-bench-" + std::to_string(::getpid()) + ".wav";
}

void BM_Export1p38GB(benchmark::State& state) {
  auto& shared = hour_ring();
  const std::string path = bench_file();
  for (auto _ : state) {
    auto g = shared.lock();
    auto st = write_full_wav(*g, path, stream_of(*g, 48000, 2));
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.counters["GB"] = kHourStereo48k * 4 / 1e9;
}

void BM_ExportBaseline_PlainWrite(benchmark::State& state) {
  auto& shared = hour_ring();
  const std::string path = bench_file();
  for (auto _ : state) {
    auto g = shared.lock();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto* p = reinterpret_cast<const uint8_t*>(g->samples());
    size_t left = kHourStereo48k * 4;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
    ::close(fd);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.counters["GB"] = kHourStereo48k * 4 / 1e9;
}

BENCHMARK(BM_Export1p38GB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExportBaseline_PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// Resident memory now, and the high-water mark since the last reset, in bytes.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A capture-like writer: pushes 1024 stereo frames every half millisecond and
// records the longest time it waited for the lock.
class CaptureLikeWriter {
 public:
  explicit CaptureLikeWriter(SharedRecorder<float>& ring)
      : thread_([this, &ring] {
          auto block = test_block<float>(2048);
          while (!stop_.load()) {
            auto t0 = std::chrono::steady_clock::now();
            std::chrono::steady_clock::duration waited;
            {
              auto g = ring.lock();
              waited = std::chrono::steady_clock::now() - t0;
              g->push_slice(block);
            }
            worst_ = std::max(worst_, std::chrono::duration<double, std::milli>(waited).count());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }) {}
  // Stops the writer; returns its longest wait in milliseconds.
  double finish() {
    stop_ = true;
    thread_.join();
    return worst_;
  }

 private:
  std::atomic<bool> stop_{false};
  double worst_ = 0;
  std::thread thread_;
};

// The whole ring read as the API serves it, a WindowStream handing out
// pieces that the server sends one at a time (here dropped as they come),
// while the writer runs: the writer's longest wait bounds the reader's
// longest lock hold (plus the scheduling delay the baseline below shows),
// and the peak resident memory during the read beyond what was resident
// before is the read's memory (the rescued samples and one piece), against
// what window_stream_memory reserved for it and the response's size.
void BM_FullRingRead1p38GB(benchmark::State& state) {
  auto& shared = hour_ring_ptr();
  const WindowStreamPlan plan{
      .end_back_samples = 0,
      .count_samples = kHourStereo48k,
      .format = SliceFormat::Wav,
      .sample_rate = 48000,
      .channels = 2,
      .horizon_samples = uint64_t{48000} * 2 * kRescueSeconds,
  };
  double worst_wait_ms = 0;
  double extra_mb = 0;
  double response_mb = 0;
  for (auto _ : state) {
    CaptureLikeWriter writer(*shared);
    reset_peak_rss();
    const long rss_before = status_kb("VmRSS:");
    uint64_t sent = 0;
    std::string failure;
    {
      auto stream = WindowStream<float>::open(shared, plan);
      if (!stream) {
        failure = stream.error().error.message();
      } else {
        for (;;) {
          Result<std::span<const uint8_t>> piece = (*stream)->next();
          if (!piece) {
            failure = piece.error().message();
            break;
          }
          if (piece->empty()) break;
          benchmark::DoNotOptimize(piece->data());
          sent += piece->size();
        }
      }
    }
    const long peak = status_kb("VmHWM:");
    worst_wait_ms = std::max(worst_wait_ms, writer.finish());
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    extra_mb = (peak - rss_before) / 1024.0;
    response_mb = static_cast<double>(sent) / 1048576.0;
  }
  state.counters["max_writer_wait_ms"] = worst_wait_ms;
  state.counters["extra_rss_MiB"] = extra_mb;
  state.counters["reserved_MiB"] =
      static_cast<double>(window_stream_memory<float>(plan, kHourStereo48k)) / 1048576.0;
  state.counters["response_MiB"] = response_mb;
}

// The same writer with no reader for as long: its longest wait is the
// scheduling noise floor of this machine.
void BM_FullRingReadBaseline_WriterAlone(benchmark::State& state) {
  auto& shared = hour_ring();
  double worst = 0;
  for (auto _ : state) {
    CaptureLikeWriter writer(shared);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    worst = std::max(worst, writer.finish());
  }
  state.counters["max_writer_wait_ms"] = worst;
}

// The lock hold of cutting the same window in one piece under the lock.
void BM_FullRingReadBaseline_OneHoldCut(benchmark::State& state) {
  auto& shared = hour_ring();
  double hold_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto w = [&] {
      auto g = shared.lock();
      return cut_window(*g, 0, kHourStereo48k);
    }();
    hold_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(w->data());
  }
  state.counters["max_writer_wait_ms"] = hold_ms;
}

BENCHMARK(BM_FullRingRead1p38GB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FullRingReadBaseline_WriterAlone)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FullRingReadBaseline_OneHoldCut)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- first touch of fresh memory ----

void BM_FirstTouch512MB(benchmark::State& state) {
  const size_t n = size_t{512} << 20;
  const bool huge = state.range(0) != 0;
  for (auto _ : state) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (huge) ::madvise(p, n, MADV_HUGEPAGE);
    std::memset(p, 1, n);
    benchmark::DoNotOptimize(p);
    ::munmap(p, n);
  }
  state.SetLabel(huge ? "MADV_HUGEPAGE" : "Baseline 4 KiB pages");
}

BENCHMARK(BM_FirstTouch512MB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace auralith

BENCHMARK_MAIN();
