#pragma once
// A deliberately small HTTP/1.1 client over a plain loopback socket, so tests
// control exactly what is sent and when the connection is closed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/free_port.h"

namespace auralith::testing {

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  size_t count_header(const std::string& name) const;
  std::optional<std::string> header(const std::string& name) const;
};

class TestConnection {
 public:
  // Connects to 127.0.0.1:port; every receive waits at most `timeout`.
  explicit TestConnection(uint16_t port,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send_all(const std::string& bytes);
  // Reads one response; nullopt on timeout or a closed connection. The body
  // is framed by Content-Length, by chunks, or else by the close. With
  // `head_request` the body is not read (its length still is announced).
  std::optional<HttpReply> read_reply(bool head_request = false);
  std::optional<HttpReply> get(const std::string& target);
  // True when the peer has closed (reads end of stream within the timeout).
  bool peer_closed();
  void close();

 private:
  bool fill();
  int fd_ = -1;
  std::string pending_;
};

}  // namespace auralith::testing
