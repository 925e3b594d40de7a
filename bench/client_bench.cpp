// Saving a large window with the read command's fetch-and-save path, against
// the floor of the same transfer: the bytes read from a plain socket and
// written to a file with no HTTP client in between. The client streams the
// body to disk, so its peak memory must not grow with the window. The server
// speaks the client's protocol: GET /status answers the service's status
// document for a ring holding the window, GET /read the window's raw bytes.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "client/read_command.h"
#include "status/status_payload.h"

namespace auralith {
namespace {

constexpr size_t kBody = size_t{256} << 20;  // about 23 minutes of 48 kHz mono f32

// The status of a 48 kHz mono f32 ring that holds exactly kBody bytes.
std::string status_document() {
  StatusPayload p;
  p.source = "bench";
  p.sample_rate = 48000;
  p.channels = 1;
  p.sample_format = "f32";
  p.len = p.capacity = p.total_written = kBody / 4;
  p.buffered_seconds = p.capacity_seconds = static_cast<double>(kBody / 4) / 48000.0;
  p.ring_bytes = kBody;
  return write_status_json(p).value();
}

// Serves every connection one HTTP answer: the status document for
// /status, a kBody-byte raw body for anything else.
class BodyServer {
 public:
  BodyServer() : chunk_(1 << 20, 'x'), status_(status_document()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~BodyServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (head.starts_with("GET /status ")) {
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(status_.size()) + "\r\nConnection: close\r\n\r\n" + status_;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
        continue;
      }
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " +
          std::to_string(kBody) + "\r\nConnection: close\r\n\r\n";
      bool ok = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) > 0;
      for (size_t sent = 0; ok && sent < kBody;) {
        ssize_t n = ::send(c, chunk_.data(), std::min(chunk_.size(), kBody - sent), MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::vector<char> chunk_;
  std::string status_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string scratch_file(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

long max_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_SaveWindow(benchmark::State& state) {
  BodyServer server;
  std::string out = scratch_file("auralith-bench-slice.raw");
  ReadArgs args{.server = "http://127.0.0.1:" + std::to_string(server.port()),
                .count_samples = kBody / 4,
                .format = SliceFormat::Raw,
                .output = out};
  long rss_before = max_rss_kib();
  for (auto _ : state) {
    Result<uint64_t> saved = save_window(args);
    if (!saved.ok() || *saved != kBody) {
      state.SkipWithError(saved.ok() ? "save was cut short" : saved.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
  state.counters["rss_growth_MiB"] = static_cast<double>(max_rss_kib() - rss_before) / 1024.0;
  std::filesystem::remove(out);
}
BENCHMARK(BM_SaveWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes from a plain socket straight into a file.
void BM_SaveWindowBaseline_SocketToFile(benchmark::State& state) {
  BodyServer server;
  std::string out = scratch_file("auralith-bench-baseline.raw");
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    const char req[] = "GET /read HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(s, req, sizeof req - 1, MSG_NOSIGNAL);
    int f = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ssize_t n;
    while ((n = ::recv(s, buf.data(), buf.size(), 0)) > 0) {
      if (::write(f, buf.data(), static_cast<size_t>(n)) != n) break;
    }
    ::close(f);
    ::close(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
  std::filesystem::remove(out);
}
BENCHMARK(BM_SaveWindowBaseline_SocketToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace auralith

BENCHMARK_MAIN();
