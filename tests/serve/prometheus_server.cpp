/*
 * Runs a real Prometheus process for the length of a test and reads values back through its HTTP
 * query API. The constructor writes a configuration into a fresh folder and starts the server on a
 * free port; wait_for_value then repeats query_once until a sample exists or time runs out. The
 * process id is the shared state: while it is not positive, there is nothing to query or stop.
 */
#include "serve/prometheus_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "serve/test_support.h"
#include "support/free_port.h"
#include "support/run_program.h"

namespace auralith::testing {

bool prometheus_installed() { return ::access(kPrometheusBinary, X_OK) == 0; }

PrometheusServer::PrometheusServer(const std::string& target) {
  char templ[] = "/tmp/auralith-prometheus-XXXXXX";
  // The process id stays -1, so started() is false and wait_for_value returns nothing at once.
  if (::mkdtemp(templ) == nullptr) return;
  dir_ = templ;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts and reads it.
  std::ofstream(dir_ + "/prometheus.yml") << "global:\n"
                                             "  scrape_interval: 1s\n"
                                             "  scrape_timeout: 1s\n"
                                             "scrape_configs:\n"
                                             "  - job_name: auralith\n"
                                             "    static_configs:\n"
                                             "      - targets: ['"
                                          << target << "']\n";
  port_ = free_port();
  pid_ = start_program(
      {.args = {"--config.file=" + dir_ + "/prometheus.yml",
                "--storage.tsdb.path=" + dir_ + "/data",
                "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=error"},
       .program = kPrometheusBinary});
}

PrometheusServer::~PrometheusServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Prometheus shuts down within a second or two; past ten it is killed.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Zero means still running after the loop's 100 waits of 100 ms. If the loop already collected
    // the child, this call returns -1 and no signal goes to a process id that may have been
    // reused.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Comes after the process has ended, since the server keeps its data in this folder. The error
  // code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::optional<double> PrometheusServer::query_once(const std::string& promql) {
  // Small answers of Go's server come with a length, never chunked.
  std::optional<HttpReply> reply = http_get(port_, "/api/v1/query?query=" + promql, 5);
  if (!reply || reply->status != 200) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(reply->body, ec);
  if (ec) return std::nullopt;
  // {"status":"success","data":{"resultType":"vector","result":[{"metric":{..},"value":[t,"v"]}]}}
  const auto* data = doc.is_object() ? doc.as_object().if_contains("data") : nullptr;
  const auto* result =
      data && data->is_object() ? data->as_object().if_contains("result") : nullptr;
  // An empty result is normal until the first scrape has been stored; the caller simply asks
  // again.
  if (!result || !result->is_array() || result->as_array().empty()) return std::nullopt;
  const auto& first = result->as_array()[0];
  const auto* value = first.is_object() ? first.as_object().if_contains("value") : nullptr;
  if (!value || !value->is_array() || value->as_array().size() != 2 ||
      !value->as_array()[1].is_string()) {
    return std::nullopt;
  }
  // Sample values come as strings, since JSON numbers cannot express NaN or infinity; strtod reads
  // those as well.
  return std::strtod(value->as_array()[1].as_string().c_str(), nullptr);
}

std::optional<double> PrometheusServer::wait_for_value(const std::string& promql,
                                                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    // Asked before the time is checked, so even a zero limit gets one query.
    if (auto v = query_once(promql)) return v;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return std::nullopt;
}

}  // namespace auralith::testing
