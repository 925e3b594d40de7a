// Feeds raw bytes to the API server as one client connection: the real
// listener, parser, access checks, routing and framing, over loopback. Every
// input must end in a clean close within a few seconds, any answer must be a
// well-formed status line with a known code, and the server must go on
// answering /status afterwards.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/api_server.h"

namespace {

using namespace auralith;

struct Server {
  SharedRecorderPtr<int16_t> ring = make_shared_recorder<int16_t>(4096);
  SharedStopFlag stop = make_stop_flag();
  ApiThread thread;
  uint16_t port = 0;

  Server() {
    int16_t samples[3000];
    for (int i = 0; i < 3000; ++i) samples[i] = static_cast<int16_t>(i * 7);
    ring->lock()->push_slice(samples);
    for (int attempt = 0; attempt < 20 && !thread.joinable(); ++attempt) {
      port = free_port();
      auto t = spawn_api_thread<int16_t>(ring, stop,
                                         RunFacts{.source_label = "mic:fuzz",
                                                  .source_detail = "",
                                                  .format = {8000, 2, SampleFormat::I16},
                                                  .format_label = "i16",
                                                  .ring_bytes = 4096 * 2,
                                                  .output = "",
                                                  .listen = "127.0.0.1:" + std::to_string(port)});
      if (t.ok()) thread = std::move(t).value();
    }
    if (!thread.joinable()) std::abort();
  }

  static uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
};

// Whether the last answer in `got` is a live stream whose header has
// arrived: its body follows the capture and never ends by itself, so the
// exchange is over once it has begun (a window from /read names its length
// in Auralith-Samples; a stream has a start and no length).
bool live_stream_begun(const std::string& got) {
  const size_t status = got.rfind("HTTP/1.");
  if (status == std::string::npos) return false;
  const size_t end = got.find("\r\n\r\n", status);
  if (end == std::string::npos) return false;
  const std::string_view head(got.data() + status, end - status);
  return head.find("\r\nAuralith-Start:") != std::string_view::npos &&
         head.find("\r\nAuralith-Samples:") == std::string_view::npos;
}

// Sends `bytes`, half-closes, and reads until the server closes. Aborts when
// the server neither answers nor closes within the limit.
std::string exchange(uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  size_t off = 0;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool closed = false;
  if (bytes.empty()) ::shutdown(fd, SHUT_WR);
  while (!closed) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();  // the server hangs
    pollfd p{fd, static_cast<short>(POLLIN | (off < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLOUT) && off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) off += static_cast<size_t>(n);
      if (n < 0) off = bytes.size();  // the server stopped reading: fine
      if (off == bytes.size()) ::shutdown(fd, SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) closed = true;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (live_stream_begun(got)) break;
    }
  }
  ::close(fd);
  return got;
}

void check_answers(const std::string& got) {
  // Every answer on the connection starts with a status line of a known code.
  size_t at = 0;
  while (at < got.size()) {
    if (got.compare(at, 9, "HTTP/1.1 ") != 0 && got.compare(at, 9, "HTTP/1.0 ") != 0) return;
    const int code = std::atoi(got.c_str() + at + 9);
    switch (code) {
      case 200:
      case 400:
      case 403:
      case 404:
      case 405:
      case 414:
      case 416:
      case 421:
      case 431:
      case 500:
      case 503:
        break;
      case 201:
      case 204:
        break;  // a mark made or deleted
      default:
        std::abort();
    }
    const size_t next = got.find("\r\nHTTP/1.", at + 1);
    if (next == std::string::npos) return;
    at = next + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  static uint64_t runs = 0;
  check_answers(exchange(server.port, {reinterpret_cast<const char*>(data), size}));
  if (++runs % 64 == 0) {
    const std::string status = exchange(
        server.port, "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    if (status.rfind("HTTP/1.1 200 ", 0) != 0) std::abort();
  }
  return 0;
}
