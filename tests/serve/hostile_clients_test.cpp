// The built service against clients that mean harm, all on loopback and in
// bounded loops: many full-ring readers at once under the response budget,
// readers that stop reading, an allocation that fails under an address-space
// limit, a crowd of idle connections under a 1 024-descriptor limit, requests
// from web pages (foreign Host or Origin), requests without Host, oversized
// or smuggling heads, and a listen beyond loopback with and without a token.
// The service runs headless on the silence source at 192 kHz x 8 channels,
// so a ring of a few seconds already holds megabytes.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve/serve_session.h"
#include "support/run_program.h"

namespace auralith::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 0.05 minutes of 192 kHz x 8 channels of 16-bit silence: about 4.6 million
// samples, 9.2 MB (the exact capacity comes from /status).
const std::vector<std::string> kBigFastRing = {
    "--fallback-sample-rate", "192000", "--fallback-channels", "8", "--ring-minutes", "0.05"};

// kBigFastRing with a response memory budget of `mib`.
std::vector<std::string> big_fast_ring_with_budget(const char* mib) {
  std::vector<std::string> args = kBigFastRing;
  args.insert(args.end(), {"--response-memory-mib", mib});
  return args;
}

// One headless run of the built service on the silence source.
class Service {
 public:
  explicit Service(std::vector<std::string> extra, std::vector<std::string> launcher = {},
                   std::vector<std::string> env = {}) {
    RunOptions o;
    if (!launcher.empty()) {
      o.program = launcher.front();
      o.args.assign(launcher.begin() + 1, launcher.end());
      o.args.push_back(AURALITH_BINARY);
    }
    o.args.insert(o.args.end(), {"serve", "--headless", "--listen", session_.listen()});
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = {"ALSA_CONFIG_PATH=" + session_.dir().file("no-devices.conf"),
             "HOME=" + session_.dir().path()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.cwd = session_.dir().path();
    o.new_session = true;
    o.out_file = session_.dir().file("out.txt");
    o.err_file = session_.dir().file("err.txt");
    pid_ = start_program(o);
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  uint16_t port() const { return session_.port(); }
  pid_t pid() const { return pid_; }
  const ServeSession& session() const { return session_; }

  // SIGTERM, then the exit status (-1 after a signal or a timeout).
  int stop() {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kPatience;
    int status = 0;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Waits until the ring is full (len == capacity) and returns the capacity.
  uint64_t wait_until_full() {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      auto r = http_get(port(), "/status", 5);
      if (r && r->status == 200) {
        const uint64_t len = number(r->body, "len");
        const uint64_t capacity = number(r->body, "capacity");
        if (len > 0 && len == capacity) return capacity;
      }
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }

  static uint64_t number(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return 0;
    return std::strtoull(json.c_str() + at + key.size() + 3, nullptr, 10);
  }

  // A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS", "VmSize").
  uint64_t proc_kb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0)
        return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
  }

  size_t open_descriptors() const {
    size_t n = 0;
    std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  }

 private:
  ServeSession session_;
  pid_t pid_ = -1;
};

int connect_loopback(uint16_t port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Reply {
  int status = 0;
  std::string head;  // lower-cased
  std::string body;
};

// Sends `request` as it is and reads the answer until the server closes.
std::optional<Reply> exchange(uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  Reply r;
  r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  r.head = raw.substr(0, end);
  for (char& c : r.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.body = raw.substr(end + 4);
  return r;
}

std::string get(const std::string& target, const std::string& headers = "Host: 127.0.0.1\r\n") {
  return "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
}

std::string full_read(uint64_t samples) {
  return "/read?count_samples=" + std::to_string(samples) + "&format=raw";
}

// Eight clients read the whole ring at once, again and again until each has
// it. The budget lets one window be held at a time (the ring is shorter than
// the rescue horizon, so each read copies all of it); the others are told
// 503 with Retry-After and come back. Peak memory stays within ring, budget
// and a small constant; eight whole copies would be 74 MB more.
TEST(HostileClients, ConcurrentFullRingReadersStayWithinTheBudget) {
  Service service(big_fast_ring_with_budget("12"));
  const uint64_t ring = service.wait_until_full();
  ASSERT_GT(ring, 0u);
  const uint64_t ring_bytes = ring * 2;
  const uint64_t budget = 12u << 20;

  std::atomic<int> done{0};
  std::atomic<int> busy{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      for (int attempt = 0; attempt < 400; ++attempt) {
        auto r = exchange(service.port(), get(full_read(ring)));
        if (r && r->status == 503) {
          if (r->head.find("\r\nretry-after: 1") == std::string::npos ||
              r->body.rfind("busy: ", 0) != 0) {
            ++wrong;
          }
          ++busy;
          std::this_thread::sleep_for(20ms);
          continue;
        }
        if (!r || r->status != 200 || r->body.size() != ring_bytes) ++wrong;
        ++done;
        return;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(busy.load(), 0) << "the budget never refused a read";

  const uint64_t peak = service.proc_kb("VmHWM") * 1024;
  const uint64_t constant = 48u << 20;  // code, libraries, heap, thread stacks
  // AddressSanitizer's shadow and quarantine add to the resident size by
  // design; the bound is about our buffers, so the release build checks it.
  if (!kUnderAddressSanitizer) {
    EXPECT_LE(peak, ring_bytes + budget + constant) << "peak RSS " << (peak >> 20) << " MiB";
  }
  RecordProperty("peak_rss_mib", static_cast<int>(peak >> 20));
  EXPECT_EQ(service.stop(), 0);
}

// Clients that ask for the whole ring and then stop reading hold their share
// of the budget only until the write has made no progress for 20 s; then the
// server closes them and the memory serves others. /status is answered
// promptly all along.
TEST(HostileClients, ReadersThatStopReadingAreClosedAndTheirMemoryReturns) {
  Service service(big_fast_ring_with_budget("20"));
  const uint64_t ring = service.wait_until_full();
  ASSERT_GT(ring, 0u);
  const std::string request = get(full_read(ring));
  std::vector<int> stalled;
  for (int i = 0; i < 6; ++i) {
    int fd = connect_loopback(service.port(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  // Two windows fit the budget; a third read is refused while they hang.
  auto refused = exchange(service.port(), get(full_read(ring)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  const auto start = Clock::now();
  auto status = http_get(service.port(), "/status", 5);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_LT(Clock::now() - start, 1s);

  // Within the stall limit and a margin, a full read fits again.
  bool served = false;
  const auto deadline = Clock::now() + 30s;
  while (!served && Clock::now() < deadline) {
    auto r = exchange(service.port(), get(full_read(ring)));
    served = r && r->status == 200 && r->body.size() == ring * 2;
    if (!served) std::this_thread::sleep_for(500ms);
  }
  const auto waited = Clock::now() - start;
  EXPECT_TRUE(served);
  EXPECT_GE(waited, 15s) << "freed before the stall limit";
  for (int fd : stalled) ::close(fd);
  if (!kUnderAddressSanitizer) {
    EXPECT_LE(service.proc_kb("VmHWM") * 1024, ring * 2 + (20u << 20) + (48u << 20));
  }
  EXPECT_EQ(service.stop(), 0);
}

// Under an address-space limit a window's memory cannot be had: that read is
// answered 503, and the run goes on (status, capture) and saves its ring.
// One malloc arena and a fixed mmap threshold make every large block a new
// mapping or a brk extension, so the limit bites however the heap happens to
// be laid out (a thread's own arena would take it from space reserved earlier).
TEST(HostileClients, AllocationFailureIsA503AndTheRunGoesOnAndSaves) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's own allocator and bookkeeping live in the same address
  // space, so a limit a few MiB above the current size starves the sanitizer
  // before it reaches our allocation; the release build runs this case.
  GTEST_SKIP() << "not meaningful under AddressSanitizer";
#endif
  Service service(big_fast_ring_with_budget("4096"), {},
                  {"MALLOC_MMAP_THRESHOLD_=131072", "MALLOC_ARENA_MAX=1"});
  const uint64_t ring = service.wait_until_full();
  ASSERT_GT(ring, 0u);
  const uint64_t vm = service.proc_kb("VmSize") * 1024;
  ASSERT_GT(vm, 0u);
  const rlimit limit{vm + (4u << 20), vm + (4u << 20)};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_AS, &limit, nullptr), 0);

  auto r = exchange(service.port(), get(full_read(ring)));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 503) << r->body.size() << " bytes";
  EXPECT_EQ(r->body, "busy: out of memory for this response; try again shortly");
  EXPECT_NE(r->head.find("\r\nretry-after: 1"), std::string::npos);
  auto status = http_get(service.port(), "/status", 5);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);

  EXPECT_EQ(service.stop(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(service.session().dir().file("capture.wav").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 68 + ring * 2);
}

// 1 500 connections that never send a byte, against a service whose
// descriptor limit is 1 024: the idlest make room, and a new client's
// /status is answered within a second.
TEST(HostileClients, IdleCrowdUnderA1024DescriptorLimitDoesNotKeepANewClientOut) {
  Service service({"--ring-minutes", "0.1"}, {"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
  ASSERT_TRUE(wait_for_samples(service.port()));
  std::vector<int> idle;
  for (int i = 0; i < 1500; ++i) {
    int fd = connect_loopback(service.port());
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 1024u);
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  auto status = http_get(service.port(), "/status", 5);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_LT(took, 1s);
  EXPECT_LE(service.open_descriptors(), 1024u);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(service.stop(), 0);
}

// Web pages: a rebound name in Host, another origin calling from a browser,
// a cross-site fetch; and heads that are malformed on purpose. None gets audio.
TEST(HostileClients, ForeignHostsOriginsAndBadHeadsAreRefused) {
  Service service({"--ring-minutes", "0.1"});
  ASSERT_TRUE(wait_for_samples(service.port()));
  const std::string port = std::to_string(service.port());
  const std::string read = "/read?count_samples=10&format=raw";
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"own host", get(read, "Host: 127.0.0.1:" + port + "\r\n"), 200},
      {"localhost", get(read, "Host: localhost:" + port + "\r\n"), 200},
      {"rebound name", get(read, "Host: attacker.example:" + port + "\r\n"), 421},
      {"other port", get(read, "Host: 127.0.0.1:1\r\n"), 421},
      {"foreign origin",
       get(read, "Host: 127.0.0.1:" + port + "\r\nOrigin: http://attacker.example\r\n"), 403},
      {"own origin",
       get(read, "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n"), 200},
      {"cross-site fetch",
       get(read, "Host: localhost:" + port + "\r\nSec-Fetch-Site: cross-site\r\n"), 403},
      {"no host", "GET " + read + " HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"two hosts", get(read, "Host: localhost\r\nHost: localhost\r\n"), 400},
      {"long target", get("/status?" + std::string(10000, 'x')), 414},
      {"long head", get("/status", "Host: localhost\r\nX-Pad: " + std::string(20000, 'x') + "\r\n"),
       431},
      {"chunked, identity",
       "GET /status HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "GET " +
           read + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    auto r = exchange(service.port(), c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body.substr(0, 80);
    EXPECT_EQ(r->head.find("access-control-"), std::string::npos) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r->head.find("content-type: application/octet-stream"), std::string::npos);
      EXPECT_EQ(r->head.find("\r\nhttp/"), std::string::npos) << c.name << ": a second answer";
    }
  }
  EXPECT_EQ(service.stop(), 0);
}

// Beyond loopback without a token the service refuses to start and says how
// to add one; with --token-file it creates the token (owner-only) and every
// request needs it, the client commands included.
TEST(HostileClients, ListeningBeyondLoopbackNeedsTheToken) {
  ServeSession scratch;
  const std::string wildcard = "0.0.0.0:" + std::to_string(scratch.port());
  RunResult refused =
      run_program({.args = {"serve", "--headless", "--listen", wildcard, "--ring-minutes", "0.1"},
                   .env = {"ALSA_CONFIG_PATH=" + scratch.dir().file("no-devices.conf")},
                   .cwd = scratch.dir().path()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, ::testing::HasSubstr("without an access token"));
  EXPECT_THAT(refused.err, ::testing::HasSubstr("--token-file PATH"));
  EXPECT_FALSE(file_exists(scratch.dir().file("capture.wav")));

  ServeSession session;
  const std::string token_file = session.dir().file("token");
  RunOptions o;
  o.args = {
      "serve",          "--headless", "--listen",     "0.0.0.0:" + std::to_string(session.port()),
      "--ring-minutes", "0.1",        "--token-file", token_file};
  o.env = {"ALSA_CONFIG_PATH=" + session.dir().file("no-devices.conf")};
  o.cwd = session.dir().path();
  o.new_session = true;
  pid_t pid = start_program(o);
  const auto deadline = Clock::now() + kPatience;
  std::optional<Reply> first;
  while (Clock::now() < deadline) {
    first = exchange(session.port(), get("/status"));
    if (first) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 401);
  EXPECT_NE(first->head.find("\r\nwww-authenticate: bearer"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string token = read_file(token_file).substr(0, 64);

  // The page opens without the token (a browser cannot send a header when
  // it opens an address) and holds no data; what it shows comes from
  // requests that need the token like any other. Host and Origin are judged
  // for the page as for everything else.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"page", get("/"), 200},
      {"page with a query", get("/?x=1"), 200},
      {"page under a rebound name", get("/", "Host: attacker.example\r\n"), 421},
      {"page for another origin",
       get("/", "Host: 127.0.0.1\r\nOrigin: http://attacker.example\r\n"), 403},
      {"page by HEAD", "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
      {"status by HEAD", "HEAD /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       401},
      {"status", get("/status"), 401},
      {"peaks", get("/peaks?points=10"), 401},
      {"read", get("/read?count_samples=2&format=raw"), 401},
      {"no such path", get("/index.html"), 401},
  };
  for (const Case& c : cases) {
    auto r = exchange(session.port(), c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body.substr(0, 80);
    // A HEAD is answered with a head alone, a refusal too.
    if (c.request.starts_with("HEAD ")) {
      EXPECT_EQ(r->body, "") << c.name;
    }
    if (c.status == 200) {
      EXPECT_NE(r->head.find("\r\ncontent-type: text/html"), std::string::npos) << c.name;
      EXPECT_NE(r->head.find("\r\ncontent-security-policy: default-src 'none'"), std::string::npos)
          << c.name;
      EXPECT_EQ(r->body.find(token), std::string::npos) << c.name;
    }
  }

  auto wrong = exchange(session.port(), get("/status", "Host: 127.0.0.1\r\nAuthorization: Bearer " +
                                                           std::string(64, '0') + "\r\n"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto right = exchange(
      session.port(), get("/status", "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n"));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);

  const std::string server = "http://127.0.0.1:" + std::to_string(session.port());
  RunResult with =
      run_program({.args = {"status", "--server", server, "--token-file", token_file}});
  EXPECT_EQ(with.status, 0) << with.err;
  RunResult without = run_program({.args = {"status", "--server", server}});
  EXPECT_EQ(without.status, 1);
  EXPECT_THAT(without.err, ::testing::HasSubstr("401 Unauthorized"));
  RunResult read =
      run_program({.args = {"read", "--server", server, "--token-file", token_file,
                            "--count-samples", "100", "-o", session.dir().file("slice.wav")}});
  EXPECT_EQ(read.status, 0) << read.err;

  ::kill(pid, SIGTERM);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

}  // namespace
}  // namespace auralith::testing
