// What it costs to name a window by duration, by clock time or by position
// rather than by count, and what GET /metrics costs beside GET /status:
//  - GET /read of the same 1 s and 60 s windows of a 10-minute 48 kHz stereo
//    i16 ring with a clock (an anchor every 200 ms period), in each of the
//    four forms, the whole body pulled the way the server pulls it (target:
//    the new forms within noise of the count form: the placement is one
//    short lock hold and a search over the anchors);
//  - GET /status and GET /metrics through the handler, requests per second
//    (the socket's share of a request is the same for both; bench/api.sh
//    measures both over HTTP with wrk).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/handler.h"
#include "core/wall_time.h"

namespace auralith {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr uint64_t kPerSecond = uint64_t{kRate} * kChannels;
constexpr uint64_t kCapacity = kPerSecond * 600;
constexpr UnixNanos kT0 = 1797318715 * kNanosPerSecond;

// A full ring, pushed in 200 ms periods each timed as capture times them.
ApiContext<int16_t>& context() {
  static ApiContext<int16_t> ctx = [] {
    const StreamFormat format{kRate, kChannels, SampleFormat::I16};
    ApiContext<int16_t> c{make_shared_recorder<int16_t>(kCapacity, format),
                          RunFacts{.source_label = "bench",
                                   .source_detail = "",
                                   .format = format,
                                   .format_label = "i16",
                                   .ring_bytes = kCapacity * sizeof(int16_t),
                                   .output = "",
                                   .listen = ""}};
    std::vector<int16_t> block(kPerSecond / 5);
    auto guard = c.ring->lock();
    for (uint64_t p = 0; p < kCapacity + kPerSecond * 7; p += block.size()) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(p + i);
      BlockTiming timing;
      timing.time = kT0 + static_cast<UnixNanos>(p / kChannels) * (kNanosPerSecond / kRate);
      timing.restarted = p == 0;
      guard.push_block(block, timing);
    }
    return c;
  }();
  return ctx;
}

enum Form { kCount, kSeconds, kStart, kClock };

// The same window in each form: `seconds` long (none for 0), ending 30 s
// before the newest sample.
std::string target_for(Form form, uint64_t seconds) {
  auto& ctx = context();
  uint64_t total = 0;
  UnixNanos from = 0;
  UnixNanos to = 0;
  const uint64_t back = 30 * kPerSecond;
  const uint64_t count = seconds * kPerSecond;
  {
    auto guard = ctx.ring->lock();
    total = guard->total_written();
    from = *guard.timeline().clock().time_of(total - back - count);
    to = *guard.timeline().clock().time_of(total - back);
  }
  auto unix_text = [](UnixNanos t) {
    return fmt::format("{}.{:09}", t / kNanosPerSecond, t % kNanosPerSecond);
  };
  switch (form) {
    case kCount:
      return fmt::format("/read?end_back_samples={}&count_samples={}&format=raw", back, count);
    case kSeconds:
      return fmt::format("/read?end_back_seconds=30&seconds={}&format=raw", seconds);
    case kStart:
      return fmt::format("/read?start={}&count_samples={}&format=raw", total - back - count, count);
    case kClock:
      return fmt::format("/read?from={}&to={}&format=raw", unix_text(from), unix_text(to));
  }
  return {};
}

void BM_ReadWindow(benchmark::State& state) {
  auto& ctx = context();
  const auto form = static_cast<Form>(state.range(0));
  const auto seconds = static_cast<uint64_t>(state.range(1));
  const std::string target = target_for(form, seconds);
  uint64_t bytes = 0;
  for (auto _ : state) {
    ApiResponse r = handle_request("GET", target, ctx);
    if (r.status != 200) {
      state.SkipWithError(std::string(r.body_text()).c_str());
      break;
    }
    auto& body = std::get<std::unique_ptr<BodySource>>(r.body);
    for (;;) {
      auto piece = body->next();
      if (!piece.ok() || piece->empty()) break;
      bytes += piece->size();
      benchmark::DoNotOptimize(piece->data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  static const char* const kNames[] = {"count", "seconds", "start", "from/to"};
  state.SetLabel(kNames[form]);
}
BENCHMARK(BM_ReadWindow)
    ->ArgsProduct({{kCount, kSeconds, kStart, kClock}, {1, 60}})
    ->Unit(benchmark::kMicrosecond);

// Only the placement: a window of no samples costs the parsing, the lock
// hold that places it and the headers, nothing of the copy.
void BM_PlaceOnly(benchmark::State& state) {
  auto& ctx = context();
  const auto form = static_cast<Form>(state.range(0));
  const std::string target = target_for(form, 0);
  for (auto _ : state) {
    ApiResponse r = handle_request("GET", target, ctx);
    if (r.status != 200) {
      state.SkipWithError(std::string(r.body_text()).c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  static const char* const kNames[] = {"count", "seconds", "start", "from/to"};
  state.SetLabel(kNames[form]);
}
BENCHMARK(BM_PlaceOnly)->DenseRange(kCount, kClock)->Unit(benchmark::kMicrosecond);

void BM_Route(benchmark::State& state, const char* target) {
  auto& ctx = context();
  HttpStats stats;
  stats.count_request(ApiRoute::Read, 200);
  stats.count_request(ApiRoute::Status, 200);
  stats.observe_window(1.0);
  for (auto _ : state) {
    ApiResponse r = handle_request("GET", target, ctx, &stats);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Route, status, "/status");
BENCHMARK_CAPTURE(BM_Route, metrics, "/metrics");

}  // namespace
}  // namespace auralith

BENCHMARK_MAIN();
