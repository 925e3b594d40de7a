// CPU cost of live capture: 48 kHz stereo f32 from the fake ALSA device into a
// 60-minute ring, measured side by side with arecord capturing the same
// device to /dev/null over the same stretch of time. Both read the device
// through libasound and the same plugin, so the difference is what the
// capture thread, the lock and the ring add.
//
// A fresh ring's pages are first touched by capture, so during a run's first
// ring length the kernel also zeroes each new page for us (arecord writes to
// /dev/null and has no such cost). The "filled" rows fill the ring once
// before measuring, which is every later hour of a run: capture then only
// overwrites pages it already holds.
//
// AURALITH_CAPTURE_BENCH_SECONDS shortens the default 30 s run.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture/alsa_diagnostics.h"
#include "capture/capture_runtime.h"
#include "capture/capture_source.h"
#include "fixtures/fake_alsa.h"

extern char** environ;

namespace auralith {
namespace {

double cpu_seconds(const rusage& r) {
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return tv(r.ru_utime) + tv(r.ru_stime);
}

int bench_seconds() {
  const char* s = std::getenv("AURALITH_CAPTURE_BENCH_SECONDS");
  int v = s != nullptr ? std::atoi(s) : 0;
  return v > 0 ? v : 30;
}

void BM_CaptureVsArecord(benchmark::State& state) {
  silence_alsa_diagnostics();
  test::FakeDevice device = test::FakeDevice::fixed("FLOAT_LE", 48000, 2);
  // The sine costs the plugin (in both processes) more than the counter, so
  // the counter row shows the capture side's own cost more plainly.
  device.signal = state.range(0) == 0 ? "sine" : "counter";
  const bool filled = state.range(1) != 0;
  state.SetLabel(device.signal + (filled ? " filled ring" : " fresh ring"));
  test::ScopedAlsaConfig alsa(test::FakeAlsaSetup{device, {}});
  const int seconds = bench_seconds();

  for (auto _ : state) {
    const uint64_t capacity = uint64_t{48000} * 2 * 60 * 60;
    auto recorder = make_shared_recorder<float>(capacity);
    if (filled) {
      const std::vector<float> zeros(uint64_t{1} << 20, 0.0f);
      for (uint64_t pushed = 0; pushed < capacity; pushed += zeros.size()) {
        recorder->lock()->push_slice(zeros);
      }
    }
    // arecord in its own process, reading the same device over the same time.
    std::string secs = std::to_string(seconds);
    std::vector<std::string> args = {"arecord",  "-q",  "-D",    "default", "-f",
                                     "FLOAT_LE", "-r",  "48000", "-c",      "2",
                                     "-t",       "raw", "-d",    secs,      "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawnp(&child, "arecord", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("arecord not found (scripts/install-deps --bench installs alsa-utils)");
      return;
    }

    const uint64_t filled_samples = recorder->lock()->total_written();
    auto stop = make_stop_flag();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto runtime = start_capture_runtime<float>(select_capture_source(24000, 1), recorder, stop);
    if (!runtime.ok()) {
      state.SkipWithError(runtime.error().report().c_str());
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    runtime->stop();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);

    int status = 0;
    rusage child_usage{};
    wait4(child, &status, 0, &child_usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("arecord failed");
      return;
    }
    const double ours = cpu_seconds(after) - cpu_seconds(before);
    const double theirs = cpu_seconds(child_usage);
    state.counters["auralith_cpu_ms"] = ours * 1e3;
    state.counters["arecord_cpu_ms"] = theirs * 1e3;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0.0;
    state.counters["target_ratio"] = 1.0;
    state.counters["samples"] =
        static_cast<double>(recorder->lock()->total_written() - filled_samples);
  }
}

BENCHMARK(BM_CaptureVsArecord)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace auralith

BENCHMARK_MAIN();
