/*
 * Accepts loopback connections on one background thread, reads a request from each, records it and
 * answers with the current status. Test threads see the recorded requests through mutex_ and
 * changed_, and steer the answers through the atomic status_. The destructor ends the thread by
 * writing to the wake_ pipe, which serve() polls next to the listening socket.
 */
#include "support/webhook_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace auralith::testing {

WebhookSink::WebhookSink() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("socket failed");
  // The port stays 0, so the kernel picks a free one; getsockname then reads it back for url().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // Started last: serve() uses the listening socket and the pipe as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

// The join comes before any close, so the thread cannot be using a descriptor that is being
// closed, and held_ needs no lock.
WebhookSink::~WebhookSink() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string WebhookSink::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SinkRequest> WebhookSink::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool WebhookSink::wait_for(const std::function<bool(const std::vector<SinkRequest>&)>& met,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return met(requests_); });
}

void WebhookSink::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Handled on this same thread, so connections are served strictly one after another.
    if (fd >= 0) handle(fd);
  }
}

// One request per connection: the sender opens one per POST or reuses it;
// either way each request is read whole before the answer.
void WebhookSink::handle(int fd) {
  std::string data;
  for (;;) {
    size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = data.substr(0, end);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      size_t length = 0;
      if (size_t at = lower.find("content-length:"); at != std::string::npos) {
        // 15 is the length of "content-length:"; stoul skips the blanks after it. Without the
        // header the body counts as empty.
        length = std::stoul(lower.substr(at + 15));
      }
      // The 4 covers the blank line's "\r\n\r\n": with end at 60 and a length of 5, 69 bytes must
      // have arrived.
      if (data.size() >= end + 4 + length) {
        SinkRequest r;
        r.request_line = head.substr(0, head.find("\r\n"));
        r.headers = lower;
        r.body = data.substr(end + 4, length);
        // Read before the request is published: a test woken by it may change the status at once,
        // and that must affect later requests only.
        const int status = status_.load();
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(std::move(r));
        }
        changed_.notify_all();
        if (status == 0) {
          // Left open so that the sender keeps waiting instead of seeing a closed connection.
          held_.push_back(fd);
          return;
        }
        const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                  " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
        return;
      }
    }
    pollfd p{fd, POLLIN, 0};
    // A sender quiet for ten seconds is dropped, and its partial request is not recorded.
    if (::poll(&p, 1, 10'000) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace auralith::testing
