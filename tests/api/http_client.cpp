/*
 * Sends raw bytes over one loopback TCP socket and parses the HTTP/1.1 replies that come back.
 * Received bytes collect in pending_: fill() appends to it and read_reply() cuts one reply off its
 * front, so bytes that already belong to the next reply stay for the next call. Sending and
 * reading are separate calls, which lets a test send a request in pieces or several at once before
 * it reads.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace auralith::testing {

size_t HttpReply::count_header(const std::string& name) const {
  size_t n = 0;
  // The comparison adds 0 or 1 and ignores case, because HTTP header names are case-insensitive.
  for (const auto& [k, v] : headers) n += strcasecmp(k.c_str(), name.c_str()) == 0;
  return n;
}

std::optional<std::string> HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

TestConnection::TestConnection(uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The part below a second goes in as microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // close() puts fd_ back to -1, so connected() reports a refused connection.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

TestConnection::~TestConnection() { close(); }

// Resetting fd_ makes a repeated call do nothing, as when the destructor runs after an explicit
// close(); otherwise it could close a descriptor number already reused elsewhere.
void TestConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TestConnection::send_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes writing to a
    // closed peer fail with an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TestConnection::fill() {
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // 0 means the peer closed in order, a negative value an error or an expired timeout; callers see
  // both as false.
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<HttpReply> TestConnection::read_reply(bool head_request) {
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpReply reply;
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 " is nine characters long, so the three digits of the code start at index 9.
  reply.status = static_cast<unsigned>(std::atoi(status_line.substr(9, 3).c_str()));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  if (head_request) return reply;
  if (reply.header("Transfer-Encoding") == "chunked") {
    // Chunks until the empty one, then the (empty) trailer.
    for (;;) {
      size_t line;
      while ((line = pending_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      const size_t size = std::strtoull(pending_.substr(0, line).c_str(), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n", line is 1 and
      // 1 + 2 + 5 + 2 = 10 bytes are needed; the closing "0\r\n\r\n" fits the same sum with 5.
      while (pending_.size() < line + 2 + size + 2) {
        if (!fill()) return std::nullopt;
      }
      reply.body += pending_.substr(line + 2, size);
      pending_.erase(0, line + 2 + size + 2);
      if (size == 0) return reply;
    }
  }
  if (!reply.header("Content-Length")) {
    // Neither length nor chunks: the body ends with the connection.
    while (fill()) {
    }
    reply.body = std::move(pending_);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    pending_.clear();
    return reply;
  }
  size_t length = std::strtoull(reply.header("Content-Length").value_or("0").c_str(), nullptr, 10);
  while (pending_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  reply.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return reply;
}

std::optional<HttpReply> TestConnection::get(const std::string& target) {
  if (!send_all("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return std::nullopt;
  return read_reply();
}

bool TestConnection::peer_closed() {
  char c;
  ssize_t n = ::recv(fd_, &c, 1, 0);
  // A reset counts as closed too, while an expired timeout sets another errno and gives false.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace auralith::testing
