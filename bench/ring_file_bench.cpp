// Costs of keeping the ring in a ring file, each beside its baseline:
//  - push_slice of 4096-sample blocks into a file-backed ring (its pages
//    already in the page cache, as after the first lap) vs the same ring in
//    anonymous memory; with the sync thread flushing every second as well;
//  - the capture thread's longest push while the kernel writes the file back:
//    a 384 kHz x 8 ch float stream pushed in real time in 200 ms periods (the
//    capture's period) into a ring that wraps, the sync thread flushing every
//    second and at the default 10 s, and the same stream into the ring in
//    memory (the rows labelled "ring file, default sync (10 s)" and
//    "in-memory ring": max_own_ms is the longest push less its wait for a
//    CPU other threads held), vs the same copies into plain memory without
//    the program;
//  - start-up of a 60-minute 48 kHz stereo float ring (1.38 GB): creating the
//    ring file (blocks reserved, header written, mapped, sync thread started)
//    vs creating the ring in anonymous memory.
// The files go to AURALITH_BENCH_DIR, else the current directory: put them on
// the disk a service would use, not on a tmpfs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "ring/recorder.h"
#include "ring/ring_file.h"
#include "ring/ring_file_sync.h"
#include "ring/ring_prefault.h"
#include "serve/ring_file_start.h"

namespace auralith {
namespace {

using Clock = std::chrono::steady_clock;

std::string bench_path(const std::string& name) {
  const char* dir = std::getenv("AURALITH_BENCH_DIR");
  return (std::filesystem::path(dir != nullptr ? dir : ".") /
          ("ring-file-bench-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

// A ring file at `path`, recreated for a float ring of `capacity` samples.
std::shared_ptr<RingFile> make_ring_file(const std::string& path, StreamFormat format,
                                         uint64_t capacity) {
  Result<RingFile> file = RingFile::open(path, true);
  if (!file) std::abort();
  if (!file->recreate({format, capacity, "bench"})) std::abort();
  return std::make_shared<RingFile>(std::move(*file));
}

std::vector<float> test_block(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
  return v;
}

// ---- push ----

constexpr size_t kBlock = 4096;
constexpr uint64_t kPushRing = 1 << 22;  // 16 MiB of float
const StreamFormat kStereo48k{48000, 2, SampleFormat::F32};

void run_pushes(benchmark::State& state, Recorder<float>& r) {
  const std::vector<float> block = test_block(kBlock);
  // One lap first: the steady state of a long run has every page present.
  for (uint64_t done = 0; done < kPushRing; done += kBlock) r.push_slice(block);
  for (auto _ : state) {
    r.push_slice(block);
    benchmark::DoNotOptimize(r.peak_level());
  }
  state.counters["ns_per_sample"] = benchmark::Counter(
      kBlock * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PushFileBacked(benchmark::State& state) {
  const std::string path = bench_path("push");
  {
    Recorder<float> r(make_ring_file(path, kStereo48k, kPushRing));
    run_pushes(state, r);
  }
  std::filesystem::remove(path);
}

void BM_PushFileBackedSync1s(benchmark::State& state) {
  const std::string path = bench_path("push-sync");
  {
    Recorder<float> r(make_ring_file(path, kStereo48k, kPushRing));
    if (!r.sync_file(std::chrono::seconds(1))) std::abort();
    run_pushes(state, r);
  }
  std::filesystem::remove(path);
}

void BM_PushBaseline_Anonymous(benchmark::State& state) {
  Recorder<float> r(kPushRing);
  run_pushes(state, r);
}

BENCHMARK(BM_PushFileBacked)->MinTime(2.0);
BENCHMARK(BM_PushFileBackedSync1s)->MinTime(2.0);
BENCHMARK(BM_PushBaseline_Anonymous)->MinTime(2.0);

// ---- the longest push under writeback ----

constexpr uint32_t kHighRate = 384000;
constexpr uint16_t kHighChannels = 8;
constexpr uint64_t kPeriodSamples = kHighRate / 5 * kHighChannels;  // 200 ms: 614 400 samples
constexpr uint64_t kHighRing = kPeriodSamples * 5 * 20;             // 20 s: 246 MB of float
constexpr int kPeriods = 150;                                       // 30 s: wraps once
// As serve keeps the ring: a ring file a second ahead of the pushes
// populated writable every tenth of a second, anonymous memory two seconds
// ahead every second.
constexpr std::chrono::milliseconds kFilePrefaultInterval{100};
constexpr uint64_t kFilePrefaultWindow = uint64_t{kHighRate} * kHighChannels;
constexpr std::chrono::milliseconds kMemoryPrefaultInterval{1000};
constexpr uint64_t kMemoryPrefaultWindow = 2 * uint64_t{kHighRate} * kHighChannels;

// This thread's page faults, the times it gave up the CPU to wait (blocked)
// and was switched out without asking (preempted), and from the scheduler's own account
// (/proc/thread-self/ schedstat) its time on the CPU and its time runnable but waiting for one.
struct ThreadEvents {
  long faults = 0;
  long blocked = 0;
  long preempted = 0;
  double on_cpu_ms = 0.0;
  double runnable_ms = 0.0;
};

ThreadEvents events_of_this_thread() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  ThreadEvents e{usage.ru_minflt + usage.ru_majflt, usage.ru_nvcsw, usage.ru_nivcsw};
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  e.on_cpu_ms = static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    unsigned long long on_cpu_ns = 0;
    unsigned long long waited_ns = 0;
    if (std::fscanf(f, "%llu %llu", &on_cpu_ns, &waited_ns) == 2) {
      e.runnable_ms = static_cast<double>(waited_ns) / 1e6;
    }
    std::fclose(f);
  }
  return e;
}

// Runs `push` kPeriods times paced in real time, one 200 ms period apart,
// and splits each push's wall time: on the CPU, runnable but waiting for a
// CPU other threads held (this machine's load, not the push), and the rest,
// which is time blocked (a page fault waiting on the file system, a lock) in
// a push that gave up the CPU to wait, else time the hypervisor took this
// virtual CPU away (the guest's scheduler sees neither thread nor wait).
// Reports, in milliseconds:
//  - max_push_ms, p99_push_ms, median_push_ms: the wall time as measured;
//  - max_push_wrapped_ms: the longest once the ring has wrapped (the first
//    lap also pays the kernel's zeroing of each page the ring touches for
//    the first time, a cost of any fresh memory, file or not);
//  - max_own_ms, p99_own_ms: the wall time less the wait for a CPU, i.e.
//    what the push would take on a machine with a core to itself;
//  - max_cpu_ms, max_blocked_ms: the most any push spent on the CPU, and
//    blocked; blocked_pushes: pushes that blocked at all;
//  - faults, faults_wrapped: the page faults the pushes took (all, and once
//    wrapped), which the prefault thread is there to take instead;
//  - preempted_pushes: pushes that other threads preempted.
template <class Push>
void paced(benchmark::State& state, Push push) {
  constexpr int kFirstLap = static_cast<int>(kHighRing / kPeriodSamples);
  std::vector<double> wall;
  std::vector<double> own;
  wall.reserve(kPeriods);
  own.reserve(kPeriods);
  double max_wrapped = 0.0;
  double max_cpu = 0.0;
  double max_blocked = 0.0;
  long faults = 0;
  long wrapped_faults = 0;
  long preempted_pushes = 0;
  long blocked_pushes = 0;
  for (auto _ : state) {
    auto next = Clock::now();
    for (int i = 0; i < kPeriods; ++i) {
      next += std::chrono::milliseconds(200);
      std::this_thread::sleep_until(next);
      const ThreadEvents before = events_of_this_thread();
      const auto start = Clock::now();
      push();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      const ThreadEvents after = events_of_this_thread();
      const double cpu = after.on_cpu_ms - before.on_cpu_ms;
      const double runnable = after.runnable_ms - before.runnable_ms;
      const bool slept = after.blocked > before.blocked;
      const double blocked = slept ? std::max(0.0, ms - cpu - runnable) : 0.0;
      wall.push_back(ms);
      own.push_back(std::max(0.0, ms - runnable));
      max_cpu = std::max(max_cpu, cpu);
      max_blocked = std::max(max_blocked, blocked);
      if (slept) ++blocked_pushes;
      if (after.preempted > before.preempted) ++preempted_pushes;
      faults += after.faults - before.faults;
      if (i >= kFirstLap) {
        max_wrapped = std::max(max_wrapped, ms);
        wrapped_faults += after.faults - before.faults;
      }
    }
  }
  std::sort(wall.begin(), wall.end());
  std::sort(own.begin(), own.end());
  state.counters["max_push_ms"] = wall.back();
  state.counters["p99_push_ms"] = wall[wall.size() * 99 / 100];
  state.counters["median_push_ms"] = wall[wall.size() / 2];
  state.counters["max_push_wrapped_ms"] = max_wrapped;
  state.counters["max_own_ms"] = own.back();
  state.counters["p99_own_ms"] = own[own.size() * 99 / 100];
  state.counters["max_cpu_ms"] = max_cpu;
  state.counters["max_blocked_ms"] = max_blocked;
  state.counters["blocked_pushes"] = static_cast<double>(blocked_pushes);
  state.counters["faults"] = static_cast<double>(faults);
  state.counters["faults_wrapped"] = static_cast<double>(wrapped_faults);
  state.counters["preempted_pushes"] = static_cast<double>(preempted_pushes);
}

void paced_pushes(benchmark::State& state, Recorder<float>& r) {
  const std::vector<float> block = test_block(kPeriodSamples);
  paced(state, [&] { r.push_slice(block); });
}

void BM_LongestPush384k8ch(benchmark::State& state) {
  const std::string path = bench_path("writeback");
  {
    std::shared_ptr<RingFile> file =
        make_ring_file(path, {kHighRate, kHighChannels, SampleFormat::F32}, kHighRing);
    // Wired as serve wires them: each flush pokes the prefault thread.
    Recorder<float> r(file);
    r.prefault_ahead(kFilePrefaultWindow, kFilePrefaultInterval);
    if (!r.sync_file(std::chrono::seconds(state.range(0)))) std::abort();
    paced_pushes(state, r);
    state.counters["flushes"] = static_cast<double>(r.file_sync().flushes());
    state.SetLabel(state.range(0) == 10 ? "ring file, default sync (10 s)" : "ring file, sync 1 s");
  }
  std::filesystem::remove(path);
}

void BM_LongestPush384k8chBaseline_Anonymous(benchmark::State& state) {
  Recorder<float> r(kHighRing);
  r.prefault_ahead(kMemoryPrefaultWindow, kMemoryPrefaultInterval);
  paced_pushes(state, r);
  state.SetLabel("in-memory ring");
}

// The same periods copied into memory touched beforehand, without the
// program: what this machine's memory and scheduler leave of a 2.4 MB copy.
void BM_LongestPush384k8chBaseline_Memcpy(benchmark::State& state) {
  const std::vector<float> block = test_block(kPeriodSamples);
  std::vector<float> ring(kHighRing, 0.0f);
  uint64_t at = 0;
  paced(state, [&] {
    std::memcpy(ring.data() + at, block.data(), block.size() * sizeof(float));
    at = (at + block.size()) % kHighRing;
    benchmark::DoNotOptimize(ring.data());
  });
  state.SetLabel("memcpy of the same bytes, no program");
}

BENCHMARK(BM_LongestPush384k8ch)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LongestPush384k8chBaseline_Anonymous)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LongestPush384k8chBaseline_Memcpy)->Iterations(1)->Unit(benchmark::kSecond);

// ---- start-up ----

constexpr uint64_t kHourStereo48k = 345'600'000;  // 1.38 GB as f32

// Arg 0: no file there yet; 1: the saved ring file of an earlier run, which
// is emptied and reserved again. Both through serve's own start-up step.
void BM_Startup60MinRingFile(benchmark::State& state) {
  const std::string path = bench_path("startup");
  const std::string output = bench_path("startup.wav");
  const bool earlier_run = state.range(0) == 1;
  if (earlier_run) {
    if (!make_ring_file(path, kStereo48k, kHourStereo48k)->mark_saved()) std::abort();
  }
  const StopFlag never_stopped{false};
  for (auto _ : state) {
    Result<RingFileStart> started =
        start_ring_file(path, output, {kStereo48k, kHourStereo48k, "bench"},
                        std::chrono::system_clock::now(), never_stopped);
    if (!started || started->notice) std::abort();
    Result<RingFileSync> sync = RingFileSync::start(started->file->fd(), std::chrono::seconds(10));
    auto recorder = make_shared_recorder<float>(started->file);
    benchmark::DoNotOptimize(recorder.get());
    state.PauseTiming();
    recorder.reset();
    sync->stop();
    if (!started->file->mark_saved()) std::abort();
    started->file.reset();
    if (!earlier_run) std::filesystem::remove(path);
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
}

void BM_Startup60MinBaseline_Anonymous(benchmark::State& state) {
  for (auto _ : state) {
    auto recorder = make_shared_recorder<float>(kHourStereo48k);
    benchmark::DoNotOptimize(recorder.get());
  }
}

BENCHMARK(BM_Startup60MinRingFile)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Startup60MinBaseline_Anonymous)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace auralith

BENCHMARK_MAIN();
