// GET /read by duration, by clock and by position, through the handler: the
// window each form gives, the headers that say what it holds, and the
// answers to mixed forms and to windows the ring no longer (or not yet) holds.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/handler.h"
#include "core/wall_time.h"

namespace auralith {
namespace {

constexpr UnixNanos kMs = 1'000'000;
constexpr UnixNanos kT0 = 1797318715 * kNanosPerSecond;  // 2026-12-15T07:11:55Z
constexpr std::string_view kText = "text/plain; charset=UTF-8";

// A stereo i16 ring at 1000 Hz holding 2000 samples (1 s) of the 5000
// pushed; each sample's value is its position. Blocks of 100 frames arrive
// on time (position p recorded at T0 + p/2 ms) until position 4000; then the
// device lost 200 ms, filled with silence (positions 4000..4399, valued
// 4000.. too, so the table can check positions), and came back 3 s late:
// position 4400 was recorded at T0 + 5.2 s.
ApiContext<int16_t> ring_with_a_gap() {
  const uint64_t capacity = 2000;
  ApiContext<int16_t> ctx{make_shared_recorder<int16_t>(capacity, {1000, 2, SampleFormat::I16}),
                          RunFacts{.source_label = "mic:Test",
                                   .source_detail = "",
                                   .format = {1000, 2, SampleFormat::I16},
                                   .format_label = "i16",
                                   .ring_bytes = capacity * 2,
                                   .output = "",
                                   .listen = ""}};
  auto guard = ctx.ring->lock();
  for (uint64_t p = 0; p < 5000; p += 200) {
    std::vector<int16_t> block(200);
    for (uint64_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(p + i);
    BlockTiming timing;
    if (p < 4000) {
      timing.time = kT0 + static_cast<UnixNanos>(p / 2) * kMs;
    } else if (p < 4400) {
      timing.gap = GapCause::Overrun;
    } else {
      timing.time = kT0 + static_cast<UnixNanos>(p / 2 + 3000) * kMs;
      timing.restarted = p == 4400;
    }
    guard.push_block(block, timing);
  }
  return ctx;
}

struct Case {
  const char* query;
  unsigned status;
  // A 200 answer: the window's first position and sample count, its start
  // time and gaps; otherwise the message and the oldest position header.
  uint64_t start = 0;
  uint64_t samples = 0;
  const char* start_time = "";
  const char* gaps = "";
  const char* message = "";
  const char* oldest = nullptr;
};

void check(const ApiContext<int16_t>& ctx, const Case& c) {
  const std::string target = std::string("/read?") + c.query + "&format=raw";
  ApiResponse r = handle_request("GET", target, ctx);
  ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body_text();
  if (c.status != 200) {
    EXPECT_EQ(r.content_type, kText) << c.query;
    EXPECT_EQ(r.body_text(), c.message) << c.query;
    EXPECT_EQ(r.header("Auralith-Oldest"),
              c.oldest ? std::optional<std::string_view>(c.oldest) : std::nullopt)
        << c.query;
    return;
  }
  EXPECT_EQ(r.header("Auralith-Start"), std::to_string(c.start)) << c.query;
  EXPECT_EQ(r.header("Auralith-Samples"), std::to_string(c.samples)) << c.query;
  EXPECT_EQ(r.header("Auralith-Start-Time"), c.start_time) << c.query;
  EXPECT_EQ(r.header("Auralith-Gaps"), c.gaps) << c.query;
  // The body holds exactly those positions.
  const std::string body = r.take_body();
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  ASSERT_EQ(body.size(), c.samples * 2) << c.query;
  for (uint64_t i = 0; i < c.samples; ++i) {
    const int16_t v = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    ASSERT_EQ(v, static_cast<int16_t>(c.start + i)) << c.query << " sample " << i;
  }
}

TEST(HandlerAddressing, EachForm) {
  auto ctx = ring_with_a_gap();
  const Case cases[] = {
      // Counted back, as always, now with headers (the newest sample, 4999, was
      // recorded at 07:12:00.4995).
      {"count_samples=4", 200, 4996, 4, "2026-12-15T07:12:00.498000Z"},
      {"count_samples=3", 200, 4997, 3, "2026-12-15T07:12:00.498000Z"},  // sample-exact still
      {"end_back_samples=1000&count_samples=200", 200, 3800, 200, "2026-12-15T07:11:56.900000Z"},
      // By duration, rounded to whole frames.
      {"seconds=0.1", 200, 4800, 200, "2026-12-15T07:12:00.400000Z"},
      {"seconds=0.0015", 200, 4996, 4, "2026-12-15T07:12:00.498000Z"},  // 1.5 frames -> 2
      {"seconds=0.0014", 200, 4998, 2, "2026-12-15T07:12:00.499000Z"},  // 1.4 frames -> 1
      {"seconds=0.5&end_back_seconds=0.4", 200, 3200, 1000, "2026-12-15T07:11:56.600000Z",
       "4000:400"},
      // By position: consecutive pieces, one across the gap.
      {"start=3000&count_samples=1000", 200, 3000, 1000, "2026-12-15T07:11:56.500000Z"},
      {"start=4000&count_samples=1000", 200, 4000, 1000, "2026-12-15T07:11:57.000000Z", "4000:400"},
      {"start=4400&seconds=0.05", 200, 4400, 100, "2026-12-15T07:12:00.200000Z"},
      {"start=4990", 200, 4990, 10, "2026-12-15T07:12:00.495000Z"},
      {"start=5000", 200, 5000, 0, "2026-12-15T07:12:00.500000Z"},
      // By clock: [from, to), the lost time itself holding the filled silence.
      {"from=2026-12-15T07:11:56.5Z&to=2026-12-15T07:11:56.6Z", 200, 3000, 200,
       "2026-12-15T07:11:56.500000Z"},
      {"from=1797318716.9995&to=1797318720.2", 200, 4000, 400, "2026-12-15T07:11:57.000000Z",
       "4000:400"},
      {"from=2026-12-15T08:12:00.4%2B01:00", 200, 4800, 200, "2026-12-15T07:12:00.400000Z"},
  };
  for (const auto& c : cases) check(ctx, c);
}

TEST(HandlerAddressing, RefusedAndOutOfRange) {
  auto ctx = ring_with_a_gap();
  const Case cases[] = {
      // Mixing forms and bad values: 400, before the ring is looked at.
      {"start=4000&end_back_samples=0", 400, 0, 0, "", "",
       "end_back_samples cannot be combined with start"},
      {"seconds=1&count_samples=2", 400, 0, 0, "", "",
       "count_samples cannot be combined with seconds"},
      {"from=1797318716&start=4000", 400, 0, 0, "", "", "from cannot be combined with start"},
      {"start=4000&count_samples=2&seconds=1", 400, 0, 0, "", "",
       "count_samples cannot be combined with seconds"},
      {"seconds=-0.5", 400, 0, 0, "", "", "invalid seconds"},
      {"from=noon", 400, 0, 0, "", "", "invalid from"},
      {"from=1797318717&to=1797318716", 400, 0, 0, "", "", "from is later than to"},
      {"start=4001", 400, 0, 0, "", "", "start is not on a frame boundary"},
      {"start=4000&count_samples=3", 400, 0, 0, "", "",
       "count_samples is not a whole number of frames"},
      // Not wholly in the ring: 416, saying the oldest position held.
      {"start=2000&count_samples=200", 416, 0, 0, "", "",
       "start 2000 is no longer held; the oldest position held is 3000", "3000"},
      {"start=4900&count_samples=200", 416, 0, 0, "", "",
       "requested window ends after the newest sample; the next position is 5000", "3000"},
      {"seconds=1.001", 416, 0, 0, "", "", "seconds exceeds available samples", "3000"},
      {"seconds=0.1&end_back_seconds=1", 416, 0, 0, "", "",
       "requested window exceeds available samples", "3000"},
      {"from=2026-12-15T07:11:56.4Z", 416, 0, 0, "", "",
       "from is earlier than the oldest sample held (2026-12-15T07:11:56.500000Z, position 3000)",
       "3000"},
      {"from=2026-12-15T07:12:00Z&to=2026-12-15T07:12:01Z", 416, 0, 0, "", "",
       "to is later than the newest sample held (recorded up to 2026-12-15T07:12:00.500000Z)",
       "3000"},
      // The original form keeps its answers, with no Auralith-Oldest on them.
      {"count_samples=2001", 416, 0, 0, "", "", "count_samples exceeds available samples"},
  };
  for (const auto& c : cases) check(ctx, c);
  // A WAV window must hold whole frames; the new forms always do.
  EXPECT_EQ(handle_request("GET", "/read?count_samples=3", ctx).status, 500u);
  EXPECT_EQ(handle_request("GET", "/read?seconds=0.0015", ctx).status, 200u);
  // A FLAC window says what it holds the same way.
  ApiResponse flac = handle_request("GET", "/read?start=4200&seconds=0.2&format=flac", ctx);
  ASSERT_EQ(flac.status, 200u) << flac.body_text();
  EXPECT_EQ(flac.content_type, "audio/flac");
  EXPECT_EQ(flac.header("Auralith-Start"), "4200");
  EXPECT_EQ(flac.header("Auralith-Samples"), "400");
  EXPECT_EQ(flac.header("Auralith-Gaps"), "4000:400");
  EXPECT_TRUE(flac.take_body().starts_with("fLaC"));
}

TEST(HandlerAddressing, GapsDocument) {
  auto ctx = ring_with_a_gap();
  const ApiResponse r = handle_request("GET", "/gaps", ctx);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body_text(), R"([{"position":4000,"samples":400,"seconds":0.2,"cause":"overrun",)"
                           R"("time":"2026-12-15T07:11:57.000000Z"}])");
  // The overview says when its stretch ends and lists the gaps inside it.
  ApiResponse peaks = handle_request("GET", "/peaks?points=1", ctx);
  ASSERT_EQ(peaks.status, 200u);
  const std::string_view body = peaks.body_text();
  EXPECT_TRUE(body.starts_with(R"({"start":3000,"end":5000,"min":[)")) << body;
  EXPECT_TRUE(body.ends_with(R"(,"start_time":"2026-12-15T07:11:56.500000Z",)"
                             R"("end_time":"2026-12-15T07:12:00.500000Z","gaps":)"
                             R"([{"position":4000,"samples":400,"seconds":0.2,"cause":"overrun",)"
                             R"("time":"2026-12-15T07:11:57.000000Z"}]})"))
      << body;
  EXPECT_TRUE(handle_request("GET", "/peaks?points=1&end=3900", ctx)
                  .body_text()
                  .ends_with(R"(,"start_time":"2026-12-15T07:11:56.500000Z",)"
                             R"("end_time":"2026-12-15T07:11:56.950000Z","gaps":[]})"));
  testing::poison(*ctx.ring);
  EXPECT_EQ(handle_request("GET", "/gaps", ctx).body_text(), "recorder unavailable");
  EXPECT_EQ(handle_request("GET", "/metrics", ctx).status, 500u);
}

// An overview asked for by wall-clock times covers the positions the clock
// puts at those times, as a /read by time would, and says the times and the
// gaps of what it covers.
TEST(HandlerAddressing, PeaksByClock) {
  auto ctx = ring_with_a_gap();
  struct PeaksCase {
    const char* query;
    unsigned status;
    // A 200 answer: the stretch and its times; otherwise the message.
    uint64_t start = 0;
    uint64_t end = 0;
    const char* start_time = "";
    const char* end_time = "";
    bool gap = false;
  } cases[] = {
      {"from=2026-12-15T07:11:56.5Z&to=2026-12-15T07:11:56.95Z", 200, 3000, 3900,
       "2026-12-15T07:11:56.500000Z", "2026-12-15T07:11:56.950000Z"},
      // Unix seconds; without to, up to the newest sample, the gap inside.
      {"from=1797318716.5", 200, 3000, 5000, "2026-12-15T07:11:56.500000Z",
       "2026-12-15T07:12:00.500000Z", true},
      // An offset (its '+' escaped; a bare one arrives as a space and is read so too).
      {"from=2026-12-15T08:12:00.2%2B01:00", 200, 4400, 5000, "2026-12-15T07:12:00.200000Z",
       "2026-12-15T07:12:00.500000Z"},
      {"from=2026-12-15T08:12:00.2+01:00", 200, 4400, 5000, "2026-12-15T07:12:00.200000Z",
       "2026-12-15T07:12:00.500000Z"},
      // A time inside the lost stretch starts at the first sample after it.
      {"from=2026-12-15T07:11:58Z&to=2026-12-15T07:12:00.3Z", 200, 4400, 4600,
       "2026-12-15T07:12:00.200000Z", "2026-12-15T07:12:00.300000Z"},
      {"from=2026-12-15T07:11:57Z&to=2026-12-15T07:11:57Z", 200, 4000, 4000,
       "2026-12-15T07:11:57.000000Z", "2026-12-15T07:11:57.000000Z"},
      {"from=2026-12-15T07:11:56Z", 416, 0, 0,
       "from is earlier than the oldest sample held (2026-12-15T07:11:56.500000Z, position 3000)"},
      {"from=2026-12-15T07:11:57Z&to=2026-12-15T07:12:01Z", 416, 0, 0,
       "to is later than the newest sample held (recorded up to 2026-12-15T07:12:00.500000Z)"},
      {"from=2026-12-15T07:12:01Z", 416, 0, 0,
       "from is later than the newest sample held (recorded up to 2026-12-15T07:12:00.500000Z)"},
      // Times and positions are two ways to name the stretch, never both.
      {"from=1797318716.5&end=4000", 400, 0, 0, "end cannot be combined with from"},
      {"to=1797318716.5&start=3000", 400, 0, 0, "start cannot be combined with to"},
      {"to=1797318716.5", 400, 0, 0, "missing from"},
      {"from=yesterday", 400, 0, 0, "invalid from"},
      {"from=1797318716.5&to=2026-12-15T25:00:00Z", 400, 0, 0, "invalid to"},
      {"from=1797318717&to=1797318716.5", 400, 0, 0, "from is later than to"},
  };
  for (const PeaksCase& c : cases) {
    const std::string target = std::string("/peaks?points=4&") + c.query;
    const ApiResponse r = handle_request("GET", target, ctx);
    ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body_text();
    const std::string_view body = r.body_text();
    if (c.status != 200) {
      EXPECT_EQ(body, c.start_time) << c.query;
      continue;
    }
    EXPECT_TRUE(body.starts_with(fmt::format(R"({{"start":{},"end":{},"min":[)", c.start, c.end)))
        << c.query << ": " << body;
    EXPECT_NE(body.find(fmt::format(R"(,"start_time":"{}","end_time":"{}","gaps":)", c.start_time,
                                    c.end_time)),
              std::string_view::npos)
        << c.query << ": " << body;
    EXPECT_EQ(body.find(R"("position":4000)") != std::string_view::npos, c.gap) << c.query;
  }
}

// Every answer that a window is not held says what the ring holds, in
// positions and times, whatever form and route asked, and a HEAD says the
// same: positions 3000 .. 4999, recorded from 07:11:56.5 to 07:12:00.5.
TEST(HandlerAddressing, NotHeldSaysWhatIsHeld) {
  auto ctx = ring_with_a_gap();
  struct Case {
    const char* method;
    const char* target;
    const char* oldest;  // where the form carries it
  } cases[] = {
      {"GET", "/read?start=2000&count_samples=200", "3000"},
      {"HEAD", "/read?start=2000&count_samples=200", "3000"},
      {"GET", "/read?start=4900&count_samples=200&format=flac", "3000"},
      {"GET", "/read?count_samples=2002", nullptr},
      {"HEAD", "/read?end_back_samples=2000&count_samples=2", nullptr},
      {"GET", "/read?seconds=1.001", "3000"},
      {"GET", "/read?from=2026-12-15T07:11:50Z&to=2026-12-15T07:11:51Z", "3000"},
      {"GET", "/peaks?points=2&start=0&end=10", nullptr},
      {"HEAD", "/stream?start=2000", "3000"},
      {"POST", "/marks?start=2000", "3000"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.method) + " " + c.target;
    ApiResponse r = handle_request(c.method, c.target, ctx);
    ASSERT_EQ(r.status, 416u) << what << ": " << r.body_text();
    EXPECT_EQ(r.header("Auralith-Oldest"),
              c.oldest ? std::optional<std::string_view>(c.oldest) : std::nullopt)
        << what;
    EXPECT_EQ(r.header("Auralith-Newest"), "5000") << what;
    EXPECT_EQ(r.header("Auralith-Held-From"), "2026-12-15T07:11:56.500000Z") << what;
    EXPECT_EQ(r.header("Auralith-Held-To"), "2026-12-15T07:12:00.500000Z") << what;
    if (std::string_view(c.method) == "HEAD") {
      EXPECT_EQ(r.take_body(), "") << what;
    }
  }
  // Nothing held yet: the next position, and no times.
  ApiContext<int16_t> empty{make_shared_recorder<int16_t>(8, {1000, 2, SampleFormat::I16}),
                            ctx.facts};
  const ApiResponse r = handle_request("GET", "/read?start=0&count_samples=2", empty);
  ASSERT_EQ(r.status, 416u) << r.body_text();
  EXPECT_EQ(r.header("Auralith-Newest"), "0");
  EXPECT_EQ(r.header("Auralith-Held-From"), std::nullopt);
  EXPECT_EQ(r.header("Auralith-Held-To"), std::nullopt);
}

// A window names the file it is saved as by the time of its first sample,
// as the page names its downloads; a HEAD gets the GET's head and length
// without a body, the chunks of a mark inside a WAV window counted.
TEST(HandlerAddressing, FileNameAndHead) {
  auto ctx = ring_with_a_gap();
  ASSERT_EQ(handle_request("POST", "/marks?start=4410&label=inside", ctx).status, 201u);
  struct Case {
    const char* query;
    const char* file;
    std::optional<uint64_t> length;  // of the GET's body; none: sent in chunks
  } cases[] = {
      {"start=3000&count_samples=1000&format=raw", "auralith-2026-12-15T07-11-56.500Z.raw", 2000},
      {"start=4404&count_samples=4", "auralith-2026-12-15T07-12-00.202Z.wav", 52},
      {"start=4404&count_samples=20", "auralith-2026-12-15T07-12-00.202Z.wav", std::nullopt},
      {"start=4400&count_samples=200&format=flac", "auralith-2026-12-15T07-12-00.200Z.flac",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string target = std::string("/read?") + c.query;
    ApiResponse get = handle_request("GET", target, ctx);
    ApiResponse head = handle_request("HEAD", target, ctx);
    ASSERT_EQ(get.status, 200u) << c.query << ": " << get.body_text();
    EXPECT_EQ(get.header("Content-Disposition"), fmt::format("attachment; filename=\"{}\"", c.file))
        << c.query;
    EXPECT_EQ(get.header("Cache-Control"), "no-store") << c.query;
    EXPECT_EQ(head.status, get.status) << c.query;
    EXPECT_EQ(head.content_type, get.content_type) << c.query;
    EXPECT_EQ(head.headers, get.headers) << c.query;
    EXPECT_EQ(get.header("Auralith-Marks-Bytes").has_value(),
              std::string_view(c.query) == "start=4404&count_samples=20")
        << c.query;
    EXPECT_FALSE(head.window_seconds.has_value()) << "a HEAD hands out no window";
    const auto* body = std::get_if<std::unique_ptr<BodySource>>(&head.body);
    const auto* get_body = std::get_if<std::unique_ptr<BodySource>>(&get.body);
    ASSERT_TRUE(body != nullptr && *body != nullptr && get_body != nullptr) << c.query;
    EXPECT_EQ((*body)->size(), (*get_body)->size()) << c.query;
    const std::string got = get.take_body();
    if (c.length) {
      EXPECT_EQ(got.size(), *c.length) << c.query;
    }
    if ((*body)->size()) {
      EXPECT_EQ(*(*body)->size(), got.size()) << c.query;
    }
    EXPECT_EQ(head.take_body(), "") << c.query;
  }
}

TEST(HandlerAddressing, MetricsDocument) {
  auto ctx = ring_with_a_gap();
  const ApiResponse r = handle_request("GET", "/metrics", ctx);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
  const std::string_view body = r.body_text();
  for (const char* line :
       {"auralith_captured_samples_total 5000\n", "auralith_ring_held_samples 2000\n",
        "auralith_gaps_total{cause=\"overrun\"} 1\n",
        "auralith_gap_samples_total{cause=\"overrun\"} 400\n"}) {
    EXPECT_NE(body.find(line), std::string_view::npos) << line;
  }
}

}  // namespace
}  // namespace auralith
