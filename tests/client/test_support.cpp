/*
 * Runs two kinds of loopback HTTP server inside the test process, each on its own thread, and
 * builds canned replies, request options and scratch directories for them. A scripted server takes
 * one connection at a time, records the request head under a mutex, asks its script for a reply by
 * target and sends it. The API service fills a ring first and then starts the project's own API on
 * it. Both destructors raise a stop flag before joining the thread, so the scripted server's polls
 * and sleeps are cut into short slices that look at the flag.
 */
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ring/recorder.h"

namespace auralith::testing {

namespace {

// Returns a bound socket that is not listening yet; the caller owns it and must close it. Port 0
// lets the kernel choose a free port.
int bind_loopback(uint16_t port, uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  // Read the address back, since after a bind to port 0 only the kernel knows the number.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

HttpRequestOptions request_options(HttpLimits limits, std::string token) {
  HttpRequestOptions o;
  o.limits = limits;
  // An empty token means none: the field keeps its default instead of holding an empty string.
  if (!token.empty()) o.bearer_token = std::move(token);
  return o;
}

HttpLimits low_speed(long bytes, std::chrono::seconds time) {
  HttpLimits l;
  l.low_speed_bytes = bytes;
  l.low_speed_time = time;
  return l;
}

// Wraps the fixed reply in a script that ignores the target, so every request gets the same bytes
// and hold.
ScriptedServer::ScriptedServer(std::string reply, std::chrono::milliseconds hold)
    : ScriptedServer(Script([reply = std::move(reply), hold](const std::string&) {
        return ScriptedReply{.bytes = reply, .hold = hold};
      })) {}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listen_fd_ = bind_loopback(0, &port_);
  // Listening starts before the constructor returns, so a client may connect at once and wait in
  // the backlog until the thread accepts it.
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this] { serve(); });
}

// The thread polls listen_fd_, so the socket is closed only after the join.
ScriptedServer::~ScriptedServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string ScriptedServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ScriptedServer::request_heads() const {
  std::lock_guard<std::mutex> l(mu_);
  return heads_;
}

// Takes no lock itself: request_heads() locks mu_ and returns a copy, and locking the same mutex
// twice would deadlock.
std::vector<std::string> ScriptedServer::request_lines() const {
  std::vector<std::string> lines;
  for (const std::string& head : request_heads())
    lines.push_back(head.substr(0, head.find("\r\n")));
  return lines;
}

// Returns false once a stop is seen, within about 10 ms; a zero duration returns true without
// looking at stop_.
bool ScriptedServer::sleep_unless_stopped(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ScriptedServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit brings the loop back to stop_ when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    ::close(fd);
  }
}

void ScriptedServer::serve_one(int fd) {
  std::string head;
  char buf[4096];
  // A head that is not complete after 20 s is dropped, neither recorded nor answered.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stop_ || std::chrono::steady_clock::now() > deadline) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  {
    // Recorded before anything is sent, so a client that has its answer finds its request in
    // request_heads().
    std::lock_guard<std::mutex> l(mu_);
    heads_.push_back(head);
  }
  // The target lies between the first two spaces: in "GET /status HTTP/1.1" it starts at 4, the
  // next space is at 11, and the 7 characters between are "/status".
  const size_t target_start = head.find(' ') + 1;
  const std::string target = head.substr(target_start, head.find(' ', target_start) - target_start);
  const ScriptedReply reply = script_(target);

  // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a hung-up client into
  // an error return instead of a SIGPIPE that would end the test process.
  auto send_bytes = [&](const char* p, size_t n) {
    size_t off = 0;
    while (off < n) {
      ssize_t sent = ::send(fd, p + off, n - off, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      off += static_cast<size_t>(sent);
    }
    return true;
  };
  size_t at_once = reply.bytes.size();
  // With a drip, the head and its blank line still go out at once; bytes without a blank line are
  // all sent at once.
  if (reply.drip.count() > 0) {
    const size_t end = reply.bytes.find("\r\n\r\n");
    at_once = end == std::string::npos ? reply.bytes.size() : end + 4;
  }
  if (!send_bytes(reply.bytes.data(), at_once)) return;
  // Waits before each byte, so a 5-byte body takes at least five drips. Without a drip, at_once is
  // already the full size and the loop does not run.
  for (size_t i = at_once; i < reply.bytes.size(); ++i) {
    if (!sleep_unless_stopped(reply.drip) || !send_bytes(&reply.bytes[i], 1)) return;
  }
  if (reply.endless) {
    const std::string filler(64 * 1024, 'x');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (!send_bytes(filler.data(), filler.size())) return;
    }
  }
  // serve() closes the connection after this returns, whether the hold ran out or was stopped.
  sleep_unless_stopped(reply.hold);
}

std::string http_reply(const std::string& status, const std::string& body,
                       const std::string& content_type) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The figures fit one i16 channel: 480000 / 48000 is 10 s, 2880000 / 48000 is 60 s, and 2880000
// two-byte samples are 5760000 bytes. They stay the same for other formats and channel counts.
std::string status_document(const std::string& sample_format, int channels, const std::string& peak,
                            const std::string& source) {
  return "{\"source\":" + source +
         ",\"sample_rate\":48000,\"channels\":" + std::to_string(channels) +
         ",\"sample_format\":\"" + sample_format +
         "\",\"head\":480000,\"len\":480000,\"capacity\":2880000,\"total_written\":480000,"
         "\"wraps\":0,\"peak_level\":" +
         peak + ",\"buffered_seconds\":10.0,\"capacity_seconds\":60.0,\"ring_bytes\":5760000}";
}

Script service_script(ScriptedReply read, std::string status) {
  return [read = std::move(read), status = std::move(status)](const std::string& target) {
    // A prefix test, so "/status?x=1" also gets the status document.
    if (target.rfind("/status", 0) == 0)
      return ScriptedReply{.bytes = http_reply("200 OK", status)};
    return read;
  };
}

ApiService::ApiService(const std::vector<int16_t>& samples, uint64_t capacity)
    : ApiService(samples, capacity, 1) {}

template <RingSampleType S>
ApiService::ApiService(const std::vector<S>& samples, uint64_t capacity, uint16_t channels,
                       std::optional<std::string> access_token) {
  auto ring = make_shared_recorder<S>(capacity);
  // Filled before the API thread exists, so the first request already sees the samples.
  ring->lock()->push_slice(samples);
  // The service binds an address text; a port freed just before is taken
  // again at once unless another test grabbed it, so try a few.
  for (int attempt = 0; attempt < 20; ++attempt) {
    port_ = free_port();
    Result<ApiThread> t =
        spawn_api_thread<S>(ring, stop_,
                            RunFacts{.source_label = "silence-fallback",
                                     .source_detail = "",
                                     .format = {48000, channels, SampleTraits<S>::format},
                                     .format_label = std::string(SampleTraits<S>::label),
                                     .ring_bytes = capacity * sizeof(S),
                                     .output = "",
                                     .listen = "127.0.0.1:" + std::to_string(port_)},
                            ApiSettings{.access_token = access_token});
    if (t.ok()) {
      thread_ = std::move(t).value();
      return;
    }
  }
  throw std::runtime_error("could not start the API service");
}

// The constructor's body is in this source file, so each sample type the tests use needs an
// instantiation here or it fails to link.
template ApiService::ApiService(const std::vector<float>&, uint64_t, uint16_t,
                                std::optional<std::string>);
template ApiService::ApiService(const std::vector<int16_t>&, uint64_t, uint16_t,
                                std::optional<std::string>);
template ApiService::ApiService(const std::vector<uint16_t>&, uint64_t, uint16_t,
                                std::optional<std::string>);

ApiService::~ApiService() {
  stop_->store(true);
  thread_.join();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "auralith-client-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no set order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace auralith::testing
