/*
 * Pins the exact text that PrometheusText builds. family() writes the HELP and TYPE lines,
 * sample() appends a value line after them, and histogram() writes a complete family in one call;
 * text() returns it all in call order.
 */
#include "api/prometheus_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(PrometheusText, FamiliesSamplesAndEscaping) {
  PrometheusText t;
  // Help text escapes the backslash and the newline; label values escape the double quote as well.
  t.family("x_requests_total", MetricType::Counter, "Requests \\ by route\nand code.");
  // 2^64 - 1 has no exact double, so this fails if integer samples are ever converted to floating
  // point.
  t.sample("x_requests_total", {{"route", "/read"}, {"code", "200"}},
           uint64_t{18446744073709551615u});
  t.sample("x_requests_total", {{"route", "a\"b\\c\nd"}}, uint64_t{0});
  t.family("x_level", MetricType::Gauge, "Level.");
  t.sample("x_level", {}, 0.25);
  EXPECT_EQ(t.text(),
            "# HELP x_requests_total Requests \\\\ by route\\nand code.\n"
            "# TYPE x_requests_total counter\n"
            "x_requests_total{route=\"/read\",code=\"200\"} 18446744073709551615\n"
            "x_requests_total{route=\"a\\\"b\\\\c\\nd\"} 0\n"
            "# HELP x_level Level.\n"
            "# TYPE x_level gauge\n"
            "x_level 0.25\n");
}

TEST(PrometheusText, Numbers) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {1797318715.123456, "1797318715.123456"},
      {1e300, "1e+300"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text also works for NaN, which as a number would not equal itself.
  for (const auto& c : cases) EXPECT_EQ(prometheus_number(c.value), c.text);
}

TEST(PrometheusText, HistogramBucketsAreCumulative) {
  Histogram h({0.5, 1, 10});
  // 0.25 and 0.5 give 2, since bounds are inclusive; 0.75 makes 3, both 3.0 make 5, and 100 counts
  // only in +Inf. The sum is 107.5.
  for (double v : {0.25, 0.5, 0.75, 3.0, 3.0, 100.0}) h.observe(v);
  PrometheusText t;
  t.histogram("x_window_seconds", "Window lengths.", h);
  EXPECT_EQ(t.text(),
            "# HELP x_window_seconds Window lengths.\n"
            "# TYPE x_window_seconds histogram\n"
            "x_window_seconds_bucket{le=\"0.5\"} 2\n"
            "x_window_seconds_bucket{le=\"1\"} 3\n"
            "x_window_seconds_bucket{le=\"10\"} 5\n"
            "x_window_seconds_bucket{le=\"+Inf\"} 6\n"
            "x_window_seconds_sum 107.5\n"
            "x_window_seconds_count 6\n");
}

}  // namespace
}  // namespace auralith
