// A collector pulling audio from a running service: the real API thread on
// loopback in front of live capture from the fake ALSA device, whose counter
// signal says exactly which sample (and so which moment) each value is.

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_server.h"
#include "capture/capture_runtime.h"
#include "capture/capture_source.h"
#include "capture/input_stream.h"
#include "core/wall_time.h"
#include "fixtures/fake_alsa.h"
#include "http_client.h"

namespace auralith {
namespace {

using testing::free_port;
using testing::HttpReply;
using testing::TestConnection;

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
// The clock's accuracy on this device once its estimate has settled (20
// periods after the stream starts): the tolerance every Start-Time is held
// to, beyond the uncertainty of when the device started.
constexpr UnixNanos kAccuracy = 1'000'000;  // 1 ms
// Before that the estimate rests on a few reads, each timed when the capture
// thread got to it: late by the thread's wake-up delay on a busy machine,
// never early.
constexpr UnixNanos kSettlingLate = 50'000'000;  // 50 ms

RunFacts facts_for(const std::string& listen, uint64_t capacity) {
  return RunFacts{.source_label = "mic:default",
                  .source_detail = "",
                  .format = {kRate, kChannels, SampleFormat::F32},
                  .format_label = "f32",
                  .ring_bytes = capacity * sizeof(float),
                  .output = "",
                  .listen = listen};
}

struct Service {
  SharedRecorderPtr<float> ring;
  SharedStopFlag stop = make_stop_flag();
  ApiThread api;
  uint16_t port = 0;

  explicit Service(uint64_t capacity)
      : ring(make_shared_recorder<float>(capacity, {kRate, kChannels, SampleFormat::F32})) {
    for (int attempt = 0; attempt < 5 && !api.joinable(); ++attempt) {
      port = free_port();
      auto t = spawn_api_thread<float>(ring, stop,
                                       facts_for("127.0.0.1:" + std::to_string(port), capacity));
      if (t.ok()) api = std::move(t).value();
    }
  }
  ~Service() {
    stop->store(true);
    api.join();
  }
};

std::vector<float> floats_of(const std::string& body) {
  std::vector<float> out(body.size() / sizeof(float));
  std::memcpy(out.data(), body.data(), out.size() * sizeof(float));
  return out;
}

uint64_t header_number(const HttpReply& r, const std::string& name) {
  return std::stoull(r.header(name).value_or("x"));
}

// The moment the fake device produced interleaved counter value `value`,
// given the moment it started.
UnixNanos counter_time(UnixNanos origin, float value) {
  const auto frame = static_cast<int64_t>(value) / kChannels;
  return origin + frame * kNanosPerSecond / kRate;
}

TEST(Collector, ConsecutiveReadsByPositionTileTheSignalOnTime) {
  test::ScopedAlsaConfig alsa({test::FakeDevice::fixed("FLOAT_LE", kRate, kChannels), {}});
  CaptureSource source = select_capture_source(24000, 1);
  ASSERT_TRUE(std::holds_alternative<LiveSource>(source));
  Service service(uint64_t{kRate} * kChannels * 10);
  ASSERT_TRUE(service.api.joinable());

  // The stream is built first and only its start is timed, so the device's
  // first frame lies between t0 and t1.
  auto ring = service.ring;
  auto stream = InputStream::build(
      *std::get<LiveSource>(source).device, stream_format(source),
      [ring](const CapturedBlock& b) {
        auto guard = ring->lock();
        guard.push_block(std::span<const float>(static_cast<const float*>(b.data), b.samples),
                         b.timing);
      },
      [](const AppError& e) { ADD_FAILURE() << e.message(); });
  ASSERT_TRUE(stream.ok()) << stream.error().report();
  const UnixNanos t0 = realtime_now();
  ASSERT_TRUE((*stream)->play().ok());
  const UnixNanos t1 = realtime_now();
  const UnixNanos origin = t0 + (t1 - t0) / 2;
  const UnixNanos bracket = (t1 - t0) / 2;

  TestConnection c(service.port);
  ASSERT_TRUE(c.connected());
  std::vector<float> pulled;
  uint64_t next = 0;
  int reads = 0;
  UnixNanos live_worst = 0;
  std::vector<uint64_t> starts;
  for (int attempt = 0; attempt < 400 && reads < 32; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    auto r = c.get("/read?start=" + std::to_string(next) + "&format=raw");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200u) << r->body;
    ASSERT_EQ(header_number(*r, "Auralith-Start"), next);
    const uint64_t samples = header_number(*r, "Auralith-Samples");
    ASSERT_EQ(samples * sizeof(float), r->body.size());
    EXPECT_EQ(r->header("Auralith-Gaps"), "");
    if (samples == 0) continue;
    const std::vector<float> piece = floats_of(r->body);
    // The window's first sample was made at a moment the counter tells.
    auto start_time = parse_time_point(r->header("Auralith-Start-Time").value_or(""));
    ASSERT_TRUE(start_time.ok()) << r->header("Auralith-Start-Time").value_or("(none)");
    const UnixNanos error = *start_time - counter_time(origin, piece.front());
    live_worst = std::max(live_worst, std::abs(error));
    EXPECT_GE(error, -(kAccuracy + bracket)) << "read " << reads;
    EXPECT_LE(error, kSettlingLate + bracket) << "read " << reads;
    starts.push_back(next);
    pulled.insert(pulled.end(), piece.begin(), piece.end());
    next += samples;
    ++reads;
  }
  ASSERT_GE(reads, 30);
  // Concatenated, the pieces are the signal itself: no sample twice, none missing.
  for (uint64_t i = 0; i < pulled.size(); ++i) {
    ASSERT_EQ(pulled[i], static_cast<float>(i)) << "sample " << i;
  }
  // Once settled, the clock puts every window's first sample where the
  // counter says it was made.
  while (realtime_now() - origin < 5 * kNanosPerSecond) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  UnixNanos worst = 0;
  for (uint64_t start : starts) {
    auto r = c.get("/read?start=" + std::to_string(start) + "&count_samples=0&format=raw");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200u) << r->body;
    auto start_time = parse_time_point(r->header("Auralith-Start-Time").value_or(""));
    ASSERT_TRUE(start_time.ok());
    const UnixNanos error = *start_time - counter_time(origin, static_cast<float>(start));
    worst = std::max(worst, std::abs(error));
    EXPECT_LE(std::abs(error), kAccuracy + bracket) << "position " << start;
  }
  (*stream)->close();
  std::printf(
      "[ clock    ] %d windows, worst Start-Time error %.3f ms settled, %.3f ms as read "
      "(device start known to %.3f ms)\n",
      reads, static_cast<double>(worst) / 1e6, static_cast<double>(live_worst) / 1e6,
      static_cast<double>(bracket) / 1e6);
}

TEST(Collector, ForcedOverrunShowsInGapsHeadersAndMetrics) {
  test::FakeDevice device = test::FakeDevice::fixed("FLOAT_LE", kRate, kChannels);
  device.overrun_at = 9600;  // 200 ms in
  device.overrun_stall_ms = 700;
  test::ScopedAlsaConfig alsa({device, {}});
  Service service(uint64_t{kRate} * kChannels * 10);
  ASSERT_TRUE(service.api.joinable());
  const UnixNanos t0 = realtime_now();
  auto runtime =
      start_capture_runtime<float>(select_capture_source(24000, 1), service.ring, service.stop);
  ASSERT_TRUE(runtime.ok()) << runtime.error().report();
  const UnixNanos t1 = realtime_now();

  TestConnection c(service.port);
  ASSERT_TRUE(c.connected());
  // Wait for the gap and a second of audio after it.
  std::optional<HttpReply> gaps;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gaps = c.get("/gaps");
    ASSERT_TRUE(gaps);
    if (gaps->body != "[]") break;
  }
  // The silence is written a period at a time, so the first look may catch
  // the gap part-way; a second later it is whole.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  gaps = c.get("/gaps");
  ASSERT_TRUE(gaps);
  runtime->stop();

  // One gap, of about the stall (700 ms, less the 500 ms the device kept,
  // plus the time to restart), starting where the device stopped.
  ASSERT_EQ(gaps->status, 200u);
  const std::string& g = gaps->body;
  ASSERT_EQ(g.rfind(R"([{"position":19200,"samples":)", 0), 0u) << g;
  const uint64_t gap_samples = std::stoull(g.substr(g.find("\"samples\":") + 10));
  EXPECT_GE(gap_samples, uint64_t{kRate} * kChannels * 4 / 10) << g;
  EXPECT_LE(gap_samples, uint64_t{kRate} * kChannels * 12 / 10) << g;
  EXPECT_NE(g.find(R"("cause":"overrun")"), std::string::npos) << g;
  EXPECT_EQ(c.get("/gaps")->body, g);

  // A window across it names it; one after it does not.
  auto across = c.get("/read?start=9600&count_samples=19200&format=raw");
  ASSERT_EQ(across->status, 200u) << across->body;
  EXPECT_EQ(across->header("Auralith-Gaps"), "19200:" + std::to_string(gap_samples));
  const uint64_t after_gap = 19200 + gap_samples;
  auto after = c.get("/read?start=" + std::to_string(after_gap) + "&count_samples=9600&format=raw");
  ASSERT_EQ(after->status, 200u) << after->body;
  EXPECT_EQ(after->header("Auralith-Gaps"), "");
  // The counter follows wall-clock time through the loss, and so does the
  // clock (still settling after the restart: possibly late, never early).
  const std::vector<float> resumed = floats_of(after->body);
  auto when = parse_time_point(after->header("Auralith-Start-Time").value_or(""));
  ASSERT_TRUE(when.ok());
  const UnixNanos error = *when - counter_time(t0 + (t1 - t0) / 2, resumed.front());
  EXPECT_GE(error, -(kAccuracy + (t1 - t0) / 2));
  EXPECT_LE(error, kSettlingLate + (t1 - t0) / 2);

  auto metrics = c.get("/metrics");
  ASSERT_EQ(metrics->status, 200u);
  EXPECT_NE(metrics->body.find("auralith_gaps_total{cause=\"overrun\"} 1\n"), std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("auralith_gap_samples_total{cause=\"overrun\"} " +
                               std::to_string(gap_samples) + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace auralith
