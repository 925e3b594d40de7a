/*
 * Compares the metrics text, the gaps JSON and the gaps header value with exact strings. facts()
 * and ring() supply fixed inputs, and metrics() passes them to write_metrics() with the HTTP
 * counters it is given, so only the traffic differs between tests. Expected metrics lines are
 * searched as substrings including their newline; where one string holds several lines, their
 * order and adjacency are checked as well. The metrics text also goes through promtool where that
 * is installed.
 */
#include "api/metrics_document.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "api/gaps_document.h"
#include "support/run_program.h"

namespace auralith {
namespace {

// The quotes in source_label exercise label escaping. 3840000 bytes of 4-byte samples are 960000
// samples, which at 48000 Hz and 2 channels last 10 s; ring() uses the same capacity, so keep the
// two in step.
RunFacts facts() {
  RunFacts f;
  f.source_label = "mic:Fake \"Mic\"";
  f.format = {48000, 2, SampleFormat::F32};
  f.format_label = "f32";
  f.ring_bytes = 3840000;
  // Nanoseconds since the epoch. The expected output ends in .123456, so the digits below a
  // microsecond are cut off; rounding would give .123457.
  f.started_at = 1797318715'123456789;
  return f;
}

RingMetrics ring() {
  RingMetrics r;
  // 2400000 captured samples pass through a ring of 960000 two and a half times, which gives the 2
  // wraps expected below and leaves a remainder of 480000.
  r.counters = {960000, 480000, 960000, 2400000, 0.5f};
  r.gaps[static_cast<size_t>(GapCause::Overrun)] = {2, 9600};
  return r;
}

std::string metrics(const HttpStats& http) { return write_metrics(facts(), "0.1.0", ring(), http); }

HttpStats some_traffic() {
  HttpStats http;
  http.count_request(ApiRoute::Read, 200);
  http.count_request(ApiRoute::Read, 200);
  http.count_request(ApiRoute::Read, 416);
  http.count_request(ApiRoute::Other, 404);
  http.count_bytes(ApiRoute::Read, 192044);
  http.observe_window(1.0);
  http.observe_window(0.05);
  return http;
}

TEST(MetricsDocument, SamplesOfEveryFamily) {
  const std::string text = metrics(some_traffic());
  // Request series exist only for pairs that were counted: nothing stands between the /read lines
  // and the "other" line. Byte series appear even without traffic, as the 0 for /metrics shows.
  for (const char* line : {
           "auralith_build_info{version=\"0.1.0\"} 1\n",
           "auralith_stream_info{source=\"mic:Fake \\\"Mic\\\"\",sample_format=\"f32\"} 1\n",
           "auralith_sample_rate_hertz 48000\n",
           "auralith_channels 2\n",
           "# TYPE auralith_captured_samples_total counter\nauralith_captured_samples_total "
           "2400000\n",
           "auralith_ring_capacity_samples 960000\n",
           "auralith_ring_held_samples 960000\n",
           "auralith_ring_capacity_bytes 3840000\n",
           "auralith_ring_wraps_total 2\n",
           "auralith_buffered_seconds 10\n",
           "auralith_peak_level_ratio 0.5\n",
           "auralith_gaps_total{cause=\"overrun\"} 2\nauralith_gaps_total{cause=\"suspend\"} 0\n",
           "auralith_gap_samples_total{cause=\"overrun\"} 9600\n",
           "auralith_http_requests_total{route=\"/read\",code=\"200\"} 2\n"
           "auralith_http_requests_total{route=\"/read\",code=\"416\"} 1\n"
           "auralith_http_requests_total{route=\"other\",code=\"404\"} 1\n",
           "auralith_http_response_bytes_total{route=\"/read\"} 192044\n",
           "auralith_http_response_bytes_total{route=\"/metrics\"} 0\n",
           "auralith_read_window_seconds_bucket{le=\"0.1\"} 1\n",
           "auralith_read_window_seconds_bucket{le=\"1\"} 2\n",
           "auralith_read_window_seconds_count 2\n",
           "process_start_time_seconds 1797318715.123456\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

// promtool is the reference checker of the exposition format and of the
// naming practice (units, _total, _info); it comes with Debian's prometheus.
TEST(MetricsDocument, PassesPromtool) {
  if (::access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus); scripts/install-deps "
                    "installs it";
  }
  // The empty HttpStats checks that the document is also valid before the first request, when no
  // request series has a sample.
  for (const HttpStats& http : {HttpStats(), some_traffic()}) {
    auto r = testing::run_program({.args = {"check", "metrics"},
                                   .stdin_text = metrics(http),
                                   .program = "/usr/bin/promtool"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Any message on either stream fails the test, even when the exit status is 0.
    EXPECT_EQ(r.out + r.err, "");
  }
}

// Marks, clips and streams count under their own routes, an item under its
// collection; no label value is made from what a client asked.
TEST(MetricsDocument, EveryRouteHasItsLabel) {
  HttpStats http;
  http.count_request(ApiRoute::Marks, 201);
  http.count_request(ApiRoute::Clips, 202);
  http.count_request(ApiRoute::Stream, 200);
  http.count_bytes(ApiRoute::Stream, 4096);
  const std::string text = metrics(http);
  for (const char* line : {
           "auralith_http_requests_total{route=\"/marks\",code=\"201\"} 1\n"
           "auralith_http_requests_total{route=\"/clips\",code=\"202\"} 1\n"
           "auralith_http_requests_total{route=\"/stream\",code=\"200\"} 1\n",
           "auralith_http_response_bytes_total{route=\"/marks\"} 0\n"
           "auralith_http_response_bytes_total{route=\"/clips\"} 0\n"
           "auralith_http_response_bytes_total{route=\"/stream\"} 4096\n"
           "auralith_http_response_bytes_total{route=\"other\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // Paths are matched whole, not by prefix: "/marks/1" gives Other although "/marks" gives Marks.
  EXPECT_EQ(api_route_of_path("/marks"), ApiRoute::Marks);
  EXPECT_EQ(api_route_of_path("/stream"), ApiRoute::Stream);
  EXPECT_EQ(api_route_of_path("/marks/1"), ApiRoute::Other);
  // Without promtool only this last check is left out; the test is not skipped, as the comparisons
  // above have already run.
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    auto r = testing::run_program(
        {.args = {"check", "metrics"}, .stdin_text = text, .program = "/usr/bin/promtool"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

TEST(GapsDocument, JsonAndHeader) {
  const std::vector<Gap> gaps = {
      {96000, 9600, GapCause::Overrun, 1797318715'123456789},
      {192000, 3, GapCause::Suspend, 0},
  };
  // Seconds are computed from whole frames. 9600 samples are 4800 stereo frames, or 0.1 s; 3
  // samples count as 1 frame, or 1/48000 s = 0.0000208333, not 3/96000. Times are cut to
  // microseconds, and time 0 is printed as the epoch rather than left out.
  EXPECT_EQ(write_gaps_json(gaps, {48000, 2}),
            R"([{"position":96000,"samples":9600,"seconds":0.1,"cause":"overrun",)"
            R"("time":"2026-12-15T07:11:55.123456Z"},)"
            R"({"position":192000,"samples":3,"seconds":0.000020833333333333333,"cause":"suspend",)"
            R"("time":"1970-01-01T00:00:00.000000Z"}])");
  EXPECT_EQ(write_gaps_json({}, {48000, 2}), "[]");
  // The header value carries only position:samples pairs, without cause or time, and is an empty
  // string when there are no gaps.
  EXPECT_EQ(gaps_header_value(gaps), "96000:9600,192000:3");
  EXPECT_EQ(gaps_header_value({}), "");
}

}  // namespace
}  // namespace auralith
