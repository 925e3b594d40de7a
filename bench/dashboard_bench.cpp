// What one dashboard tick costs: the bytes sent to the terminal when little
// changes between frames (against a full redraw as the baseline), and the
// CPU time of building, rendering and diffing one frame (the CPU column of
// BM_SteadyTick; against the default 125 ms interval it is the share of a core).

#include <benchmark/benchmark.h>

#include "dashboard/render_dashboard.h"
#include "tui/memory_backend.h"
#include "tui/surface.h"

namespace auralith {
namespace {

DashboardFrame initial_frame() {
  DashboardFrame f;
  f.source_label = "alsa:default";
  f.source_detail = "default input device, native f32";
  f.api_url = "http://127.0.0.1:7345";
  f.output_path = "capture.wav";
  f.sample_format = "f32";
  f.ring_bytes = 1'382'400'000;
  f.counters.capacity = 345'600'000;
  f.counters.head = f.counters.len = f.counters.total_written = 123'456'000;
  f.counters.peak_level = 0.3f;
  f.format.sample_rate = 48'000;
  f.format.channels = 2;
  f.elapsed = std::chrono::seconds(1286);
  for (int i = 0; i < 160; ++i) f.peak_history.push_back(300 + (i * 13) % 200);
  return f;
}

// One status tick at 125 ms of 48 kHz stereo.
void advance(DashboardFrame& f, bool history_moves, int tick) {
  f.counters.head += 12'000;
  f.counters.len += 12'000;
  f.counters.total_written += 12'000;
  f.elapsed += std::chrono::milliseconds(125);
  f.counters.peak_level = 0.3f + static_cast<float>(tick % 7) / 100.0f;
  if (history_moves) {
    f.peak_history.erase(f.peak_history.begin());
    f.peak_history.push_back(300 + static_cast<uint64_t>(tick * 13) % 200);
  }
}

tui::Surface make_surface(tui::MemoryBackend*& mem, tui::Size size) {
  auto backend = std::make_unique<tui::MemoryBackend>(size);
  mem = backend.get();
  return std::move(*tui::Surface::create(std::move(backend)));
}

// Baseline: the first draw, which clears and writes every cell.
void BM_FullRedrawBytes(benchmark::State& state) {
  const tui::Size size{static_cast<uint16_t>(state.range(0)),
                       static_cast<uint16_t>(state.range(1))};
  size_t bytes = 0;
  for (auto _ : state) {
    tui::MemoryBackend* mem = nullptr;
    tui::Surface surface = make_surface(mem, size);
    DashboardFrame f = initial_frame();
    (void)surface.draw([&](tui::Frame& fr) { render_dashboard(fr, f); });
    bytes = mem->written.size();
  }
  state.counters["bytes_per_tick"] = static_cast<double>(bytes);
}

// Steady state: range(2) = 0 when only the counters change, 1 when the peak
// history also moves on (every Peak Trace column shifts).
void BM_SteadyTick(benchmark::State& state) {
  const tui::Size size{static_cast<uint16_t>(state.range(0)),
                       static_cast<uint16_t>(state.range(1))};
  const bool history_moves = state.range(2) != 0;
  tui::MemoryBackend* mem = nullptr;
  tui::Surface surface = make_surface(mem, size);
  DashboardFrame f = initial_frame();
  (void)surface.draw([&](tui::Frame& fr) { render_dashboard(fr, f); });
  mem->written.clear();
  int tick = 0;
  size_t total = 0;
  for (auto _ : state) {
    advance(f, history_moves, ++tick);
    DashboardFrame copy = f;  // the loop builds a fresh frame each tick
    benchmark::DoNotOptimize(surface.draw([&](tui::Frame& fr) { render_dashboard(fr, copy); }));
    total += mem->written.size();
    mem->written.clear();
  }
  state.counters["bytes_per_tick"] =
      benchmark::Counter(static_cast<double>(total) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_FullRedrawBytes)->Args({100, 30})->Args({80, 24})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyTick)
    ->Args({100, 30, 0})
    ->Args({80, 24, 0})
    ->Args({100, 30, 1})
    ->Args({200, 50, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace auralith

BENCHMARK_MAIN();
