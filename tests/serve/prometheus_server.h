#pragma once
// A real Prometheus server for tests: Debian's /usr/bin/prometheus on a free
// loopback port, with a scrape configuration of its own (one job, one
// target, scraped every second) and its data in a fresh temporary folder.
// Stopped by its process id and the folder removed when the object ends.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace auralith::testing {

inline constexpr const char* kPrometheusBinary = "/usr/bin/prometheus";

bool prometheus_installed();

class PrometheusServer {
 public:
  // Scrapes `target` ("127.0.0.1:port", path /metrics) under job "auralith".
  explicit PrometheusServer(const std::string& target);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  bool started() const { return pid_ > 0; }

  // The value of the first series an instant query returns, polling until
  // there is one or `limit` has passed.
  std::optional<double> wait_for_value(const std::string& promql, std::chrono::milliseconds limit);

 private:
  std::optional<double> query_once(const std::string& promql);

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace auralith::testing
