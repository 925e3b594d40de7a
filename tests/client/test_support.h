#pragma once
// Test helpers for the client commands: a scripted loopback HTTP server for
// answers the real service never gives, the project's own API on a fixture
// ring, and scratch directories.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "client/http_client.h"
#include "core/stop_flag.h"
#include "support/free_port.h"
#include "support/read_file.h"

namespace auralith::testing {

// Request options built field by field (GCC 12 misjudges designated
// temporaries of this type as uninitialised).
HttpRequestOptions request_options(HttpLimits limits, std::string token = "");
HttpLimits low_speed(long bytes, std::chrono::seconds time);

// One answer of a scripted server and how it is delivered.
struct ScriptedReply {
  std::string bytes;  // head and body, sent as they are
  // After the head, the body goes out one byte per `drip` (0: all at once).
  std::chrono::milliseconds drip{0};
  // After `bytes`, filler goes out until the client hangs up (or 30 s pass).
  bool endless = false;
  // Then the connection stays open and silent this long before it is closed.
  std::chrono::milliseconds hold{0};
};

// Chooses the answer by the request target ("/status", "/read?…").
using Script = std::function<ScriptedReply(const std::string& target)>;

// Answers every connection once the request head has arrived, one
// connection after another. The first form sends `reply` and holds every
// connection for `hold`.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply,
                          std::chrono::milliseconds hold = std::chrono::milliseconds(0));
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string base_url() const;
  // Request lines received so far ("GET /status HTTP/1.1").
  std::vector<std::string> request_lines() const;
  // Whole request heads received so far.
  std::vector<std::string> request_heads() const;

 private:
  void serve();
  void serve_one(int fd);
  bool sleep_unless_stopped(std::chrono::milliseconds d);

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// "HTTP/1.1 {status}\r\nContent-Length: {n}\r\nConnection: close\r\n\r\n{body}".
std::string http_reply(const std::string& status, const std::string& body,
                       const std::string& content_type = "application/json");

// A status document as the service writes it, for a ring of the given sample
// format and channel count; `peak` and `source` are put in as JSON texts.
std::string status_document(const std::string& sample_format = "i16", int channels = 1,
                            const std::string& peak = "0.0",
                            const std::string& source = "\"silence-fallback\"");

// A service whose /status answers `status` (a document as above) and whose
// every other path gets `read`.
Script service_script(ScriptedReply read, std::string status = status_document());

// The project's own API serving a 16-bit mono ring at 48 kHz filled with
// `samples`, or a ring of any sample type and channel count; with
// `access_token`, every request must carry it.
class ApiService {
 public:
  explicit ApiService(const std::vector<int16_t>& samples, uint64_t capacity = 4800);
  template <RingSampleType S>
  ApiService(const std::vector<S>& samples, uint64_t capacity, uint16_t channels,
             std::optional<std::string> access_token = std::nullopt);
  ~ApiService();
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  SharedStopFlag stop_ = make_stop_flag();
  ApiThread thread_;
  uint16_t port_ = 0;
};

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Names of the directory's entries, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

}  // namespace auralith::testing
