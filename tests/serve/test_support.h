#pragma once
// Small real-world helpers for the serve tests: a scratch directory, a free
// local port, a blocking HTTP GET over a plain socket, and running a shell
// command to read files with programs other than ours.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/free_port.h"
#include "support/read_file.h"

namespace auralith::testing {

// A fresh directory under TMPDIR, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A socket listening on 127.0.0.1:<port> for as long as it lives.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A datagram socket bound to `path`, standing in for a service manager's
// notification socket: point NOTIFY_SOCKET at path() and read what arrives.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& path() const { return path_; }
  // The next datagram, waiting at most `timeout_ms`; nothing when none came.
  std::optional<std::string> receive(int timeout_ms);

 private:
  std::string path_;
  int fd_ = -1;
};

// 127.0.0.1:<port>.
sockaddr_in loopback(uint16_t port);

struct HttpReply {
  int status = 0;
  std::string headers;  // the header block, lower-cased
  std::string body;
};

// GET http://127.0.0.1:<port><target> with "Connection: close"; nothing when
// the connection or the exchange fails within the time limit.
std::optional<HttpReply> http_get(uint16_t port, const std::string& target,
                                  int timeout_seconds = 20);

// The same exchange with another method and further header lines
// ("Name: value\r\n" each).
std::optional<HttpReply> http_request(uint16_t port, const std::string& method,
                                      const std::string& target,
                                      const std::string& extra_headers = "",
                                      int timeout_seconds = 20);

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs `command` with /bin/sh and collects its standard output.
CommandResult run_command(const std::string& command);

// A small tmpfs of the test's own (64 KiB), mounted over `dir` (created if
// need be); unmounted at the end. Needs the right to mount (root in a
// container that allows it): check mounted().
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

bool file_exists(const std::string& path);

}  // namespace auralith::testing
