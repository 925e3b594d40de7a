#pragma once
// WebhookSink: a real HTTP server on a loopback port that takes what a
// webhook sender POSTs and keeps each request, for tests of event delivery.
// It answers each request with the status it is set to, or, silent, accepts
// the connection, reads the request and never answers (a hung endpoint).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace auralith::testing {

struct SinkRequest {
  std::string request_line;  // "POST /hook HTTP/1.1"
  std::string headers;       // the header block, lower-cased
  std::string body;
};

class WebhookSink {
 public:
  WebhookSink();  // listening at once; answers 200
  ~WebhookSink();
  WebhookSink(const WebhookSink&) = delete;
  WebhookSink& operator=(const WebhookSink&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/hook") const;

  void answer_with(int status) { status_.store(status); }
  void go_silent() { status_.store(0); }

  // Every request received so far (silent ones included), oldest first.
  std::vector<SinkRequest> requests() const;
  // Waits until `met` holds for the requests received; false past `timeout`.
  bool wait_for(const std::function<bool(const std::vector<SinkRequest>&)>& met,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> status_{200};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SinkRequest> requests_;
  std::vector<int> held_;  // silent connections, closed at the end
  std::thread thread_;
};

}  // namespace auralith::testing
