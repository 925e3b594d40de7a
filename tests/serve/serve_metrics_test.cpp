// GET /metrics of a running `auralith serve`, judged by Prometheus' own tools:
// promtool checks the exposition, and a real Prometheus server scrapes the
// service and answers for its counters.

#include <unistd.h>

#include <gtest/gtest.h>

#include "serve/prometheus_server.h"
#include "serve/serve_session.h"
#include "status/status_payload.h"
#include "support/run_program.h"

namespace auralith::testing {
namespace {

constexpr const char* kPromtool = "/usr/bin/promtool";

TEST(ServeMetrics, PromtoolAndAPrometheusServerReadThem) {
  if (::access(kPromtool, X_OK) != 0 || !prometheus_installed()) {
    GTEST_SKIP() << "promtool or prometheus is not installed (Debian package prometheus); "
                    "scripts/install-deps installs it";
  }
  ServeSession session;
  PtyProcess& p = session.start();
  ASSERT_TRUE(session.wait_for_dashboard("silence-fallback")) << p.screen_text() << p.stderr_text();
  ASSERT_TRUE(wait_for_samples(session.port()));

  std::optional<HttpReply> metrics = http_get(session.port(), "/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->headers.find("content-type: text/plain; version=0.0.4; charset=utf-8"),
            std::string::npos)
      << metrics->headers;
  RunResult checked = run_program(
      {.args = {"check", "metrics"}, .stdin_text = metrics->body, .program = kPromtool});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err << metrics->body;
  EXPECT_EQ(checked.out + checked.err, "");

  {
    PrometheusServer prometheus("127.0.0.1:" + std::to_string(session.port()));
    ASSERT_TRUE(prometheus.started());
    // Prometheus starts in a second or two and scrapes every second.
    auto scraped = prometheus.wait_for_value("auralith_captured_samples_total", kPatience);
    ASSERT_TRUE(scraped.has_value()) << "no scrape of the service seen";
    std::optional<HttpReply> status = http_get(session.port(), "/status");
    ASSERT_TRUE(status.has_value());
    auto payload = read_status_json(status->body);
    ASSERT_TRUE(payload.ok()) << status->body;
    EXPECT_GT(*scraped, 0.0);
    EXPECT_LE(*scraped, static_cast<double>(payload->total_written));
    // The scrapes themselves are counted: auralith_http_requests_total{route="/metrics"}.
    auto scrapes = prometheus.wait_for_value(
        "auralith_http_requests_total%7Broute%3D%22%2Fmetrics%22%2Ccode%3D%22200%22%7D", kPatience);
    ASSERT_TRUE(scrapes.has_value());
    EXPECT_GE(*scrapes, 1.0);
  }

  p.send("q");
  auto end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0) << p.stderr_text();
}

}  // namespace
}  // namespace auralith::testing
