/*
 * Ties real system resources to the lifetime of C++ objects: a scratch directory, a listening
 * port, a datagram socket and a tiny mounted file system are acquired in constructors and released
 * in destructors. Beside them stand blocking helpers that speak HTTP over a plain socket or run a
 * shell command. A refused mount is only recorded, for the test to check, and a failed HTTP
 * exchange comes back as an empty optional.
 */
#include "serve/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace auralith::testing {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

namespace {

// Port 0 lets the kernel pick a free port, which getsockname then reads back for the caller. The
// caller owns the returned descriptor.
int bind_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to port 0 failed");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/auralith-serve-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so path_ can be set only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

PortHolder::PortHolder() {
  fd_ = bind_loopback(&port_);
  ::listen(fd_, 4);
}

PortHolder::~PortHolder() { ::close(fd_); }

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The size must stay below the array's, because the copy below includes the terminating NUL.
  if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind of the notify socket failed");
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> NotifySocket::receive(int timeout_ms) {
  pollfd pfd{fd_, POLLIN, 0};
  // 0 means the time ran out and -1 an error; both count as nothing received.
  if (::poll(&pfd, 1, timeout_ms) != 1) return std::nullopt;
  char buf[4096];
  // One recv takes one datagram, and whatever exceeds the buffer is cut off.
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<HttpReply> http_get(uint16_t port, const std::string& target, int timeout_seconds) {
  return http_request(port, "GET", target, "", timeout_seconds);
}

std::optional<HttpReply> http_request(uint16_t port, const std::string& method,
                                      const std::string& target, const std::string& extra_headers,
                                      int timeout_seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // The limit applies to each blocking call on its own, so it starts anew with every recv.
  timeval tv = {timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + extra_headers + "\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the test
  // program. A partial send counts as failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The request asks for "Connection: close", so the end of the stream marks the end of the
    // reply.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  HttpReply reply;
  // The status is the number after the first space: "HTTP/1.1 200 OK" gives 200.
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  reply.headers = raw.substr(0, end);
  std::transform(reply.headers.begin(), reply.headers.end(), reply.headers.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  reply.body = raw.substr(end + 4);
  // Only Content-Length framing is expected; a chunked body would show up as
  // a mismatch in the tests rather than be decoded here.
  return reply;
}

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  // The pipe has been drained by now, so the command cannot be stuck writing while pclose waits
  // for it.
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

SmallFileSystem::SmallFileSystem(const std::string& dir) : dir_(dir) {
  std::filesystem::create_directory(dir_);
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // A lazy unmount succeeds even while files on the mount are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace auralith::testing
