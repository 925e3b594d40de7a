/*
 * Runs a Prometheus server that scrapes one target every second, and reads values back through its
 * HTTP query API. The constructor writes the configuration into a temporary directory and starts
 * the program without waiting for it to be ready. wait_for_value() covers that gap by repeating
 * query_once() until a value appears or the limit passes. The destructor ends the process first
 * and then removes the directory.
 */
#include "prometheus_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "free_port.h"
#include "run_program.h"

namespace auralith::testing {

namespace {

// The body of GET http://127.0.0.1:port/target with "Connection: close",
// or nothing when the server cannot be reached or answers other than 200.
std::optional<std::string> get_body(uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  // Bounds each recv, not the whole exchange, to five seconds, so a silent server cannot hang the
  // test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      // "Connection: close" makes the server end the connection after its answer, so reading until
      // recv returns 0 collects all of it. A timeout also ends the loop, with whatever has
      // arrived.
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t body = reply.find("\r\n\r\n");
  // Small answers of Go's server come with a length, never chunked.
  if (reply.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return std::nullopt;
  // Skips the four bytes of the blank line that ends the headers.
  return reply.substr(body + 4);
}

}  // namespace

bool prometheus_installed() { return ::access(kPrometheusBinary, X_OK) == 0; }

PrometheusServer::PrometheusServer(const std::string& target) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char templ[] = "/tmp/auralith-prometheus-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return;
  dir_ = templ;
  std::ofstream(dir_ + "/prometheus.yml") << "global:\n"
                                             "  scrape_interval: 1s\n"
                                             "  scrape_timeout: 1s\n"
                                             "scrape_configs:\n"
                                             "  - job_name: auralith\n"
                                             "    static_configs:\n"
                                             "      - targets: ['"
                                          << target << "']\n";
  port_ = free_port();
  // With no out_file or err_file given, start_program sends both output streams to /dev/null.
  pid_ = start_program({.args = {"--config.file=" + dir_ + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir_ + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                 "--log.level=error"},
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
    // If the loop already reaped the process, this waitpid returns -1 rather than 0, so SIGKILL
    // goes only to a process that is still there.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// The query goes into the URL as it stands, so a space, for example, must arrive already
// percent-encoded.
std::optional<double> PrometheusServer::query_once(const std::string& promql) {
  auto body = get_body(port_, "/api/v1/query?query=" + promql);
  if (!body) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*body, ec);
  if (ec) return std::nullopt;
  // {"status":"success","data":{"resultType":"vector","result":[{"metric":{..},"value":[t,"v"]}]}}
  const auto* data = doc.is_object() ? doc.as_object().if_contains("data") : nullptr;
  const auto* result = data && data->is_object() ? data->as_object().if_contains("result") : nullptr;
  // An empty result is a valid answer, for example before the first scrape has stored the series.
  // It counts as no value yet, so wait_for_value() tries again.
  if (!result || !result->is_array() || result->as_array().empty()) return std::nullopt;
  // Just the first series is read; a query matching several should be narrowed or aggregated by
  // the caller.
  const auto& first = result->as_array()[0];
  const auto* value = first.is_object() ? first.as_object().if_contains("value") : nullptr;
  if (!value || !value->is_array() || value->as_array().size() != 2 ||
      !value->as_array()[1].is_string()) {
    return std::nullopt;
  }
  // Prometheus sends sample values as strings, since JSON numbers have no NaN or infinity; strtod
  // reads those forms as well. A value of [1700000000,"0.5"] gives 0.5.
  return std::strtod(value->as_array()[1].as_string().c_str(), nullptr);
}

std::optional<double> PrometheusServer::wait_for_value(const std::string& promql,
                                                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    // The query comes before the deadline check, so even a zero limit gets one attempt. An attempt
    // in progress is not cut short and can run past the limit.
    if (auto v = query_once(promql)) return v;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return std::nullopt;
}

}  // namespace auralith::testing
