#include "api/api_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/flac.h"
#include "http_client.h"
#include "status/status_payload.h"

namespace auralith {
namespace {

// The facts of a run serving a ring of S on `listen`.
template <RingSampleType S>
RunFacts facts_for(std::string listen, std::string source, uint32_t rate, uint16_t channels,
                   uint64_t ring_bytes) {
  return {.source_label = std::move(source),
          .source_detail = "",
          .format = {rate, channels, SampleTraits<S>::format},
          .format_label = std::string(SampleTraits<S>::label),
          .ring_bytes = ring_bytes,
          .output = "",
          .listen = std::move(listen)};
}

using testing::free_port;
using testing::TestConnection;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kCapacity = 1 << 22;  // 8 MB of i16, enough for a slow body

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ = make_shared_recorder<int16_t>(kCapacity);
    {
      std::vector<int16_t> block(kCapacity);
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i);
      auto guard = ring_->lock();
      guard->push_slice(block);
    }
    stop_ = make_stop_flag();
    // The port may be taken between the probe and the bind; try a few.
    for (int attempt = 0; attempt < 5 && !thread_.joinable(); ++attempt) {
      port_ = free_port();
      auto t = spawn_api_thread<int16_t>(
          ring_, stop_,
          facts_for<int16_t>("127.0.0.1:" + std::to_string(port_), "silence-fallback", 48000, 1,
                             kCapacity * 2));
      if (t.ok()) thread_ = std::move(t).value();
    }
    ASSERT_TRUE(thread_.joinable());
  }

  void TearDown() override {
    stop_->store(true);
    thread_.join();
  }

  SharedRecorderPtr<int16_t> ring_;
  SharedStopFlag stop_;
  ApiThread thread_;
  uint16_t port_ = 0;
};

TEST_F(ApiServerTest, MetricsCountRequestsByRouteAndBytesSent) {
  TestConnection c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_EQ(c.get("/status")->status, 200u);
  auto read = c.get("/read?count_samples=4800&format=raw");
  ASSERT_EQ(read->status, 200u);
  EXPECT_EQ(read->header("Auralith-Samples"), "4800");
  EXPECT_EQ(read->header("Auralith-Start"), std::to_string(kCapacity - 4800));
  ASSERT_EQ(c.get("/nowhere")->status, 404u);
  auto metrics = c.get("/metrics");
  ASSERT_EQ(metrics->status, 200u);
  EXPECT_EQ(metrics->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = metrics->body;
  for (const char* line : {"auralith_http_requests_total{route=\"/status\",code=\"200\"} 1\n",
                           "auralith_http_requests_total{route=\"/read\",code=\"200\"} 1\n",
                           "auralith_http_requests_total{route=\"other\",code=\"404\"} 1\n",
                           // A 4800-sample window of a 48 kHz mono ring: 0.1 s.
                           "auralith_read_window_seconds_bucket{le=\"0.1\"} 1\n"}) {
    EXPECT_NE(m.find(line), std::string::npos) << line << m;
  }
  // Bytes sent: at least the window's body went out on /read.
  const std::string bytes_read = "auralith_http_response_bytes_total{route=\"/read\"} ";
  const size_t at = m.find(bytes_read);
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoull(m.substr(at + bytes_read.size())), 9600u);
}

TEST_F(ApiServerTest, AnswersWithOneContentTypeAndKeepsTheConnection) {
  TestConnection c(port_);
  ASSERT_TRUE(c.connected());
  auto status = c.get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200u);
  EXPECT_EQ(status->count_header("Content-Type"), 1u);
  EXPECT_EQ(status->header("Content-Type"), "application/json");
  auto payload = read_status_json(status->body);
  ASSERT_TRUE(payload.ok()) << status->body;
  EXPECT_EQ(payload->len, kCapacity);

  // Same connection: a read, then an error answer.
  auto raw = c.get("/read?count_samples=3&format=raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200u);
  EXPECT_EQ(raw->header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(raw->body.size(), 6u);
  auto missing = c.get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->body, "not found");
  EXPECT_EQ(missing->header("Content-Type"), "text/plain; charset=UTF-8");
}

// A FLAC window's length is known only once it is encoded: chunks frame it
// on a kept connection, the close does for HTTP/1.0; other answers keep
// their Content-Length.
TEST_F(ApiServerTest, FlacIsSentInChunksAndOtherAnswersKeepTheirLength) {
  // The newest 5000 samples: the ring holds 0, 1, 2 … as int16.
  std::vector<int16_t> window(5000);
  for (size_t i = 0; i < window.size(); ++i) {
    window[i] = static_cast<int16_t>(kCapacity - window.size() + i);
  }
  auto expected =
      write_flac_bytes<int16_t>({48000, 1, SampleFormat::I16}, std::span<const int16_t>(window));
  ASSERT_TRUE(expected.ok());
  const std::string flac_bytes(expected->begin(), expected->end());

  TestConnection c(port_);
  ASSERT_TRUE(c.connected());
  auto flac = c.get("/read?count_samples=5000&format=flac");
  ASSERT_TRUE(flac);
  EXPECT_EQ(flac->status, 200u);
  EXPECT_EQ(flac->header("Content-Type"), "audio/flac");
  EXPECT_EQ(flac->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(flac->count_header("Content-Length"), 0u);
  EXPECT_EQ(flac->body, flac_bytes);
  auto wav = c.get("/read?count_samples=3");
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->header("Content-Length"), "50");
  EXPECT_EQ(wav->count_header("Transfer-Encoding"), 0u);
  EXPECT_EQ(wav->body.size(), 50u);

  TestConnection old(port_);
  ASSERT_TRUE(
      old.send_all("GET /read?count_samples=5000&format=flac HTTP/1.0\r\n"
                   "Host: localhost\r\n\r\n"));
  auto whole = old.read_reply();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200u);
  EXPECT_EQ(whole->count_header("Transfer-Encoding"), 0u);
  EXPECT_EQ(whole->count_header("Content-Length"), 0u);
  EXPECT_EQ(whole->body, flac_bytes);
}

// A HEAD is answered with the head its GET gets and nothing after it: each
// is followed on the same connection by that GET, which a stray byte of
// body (or a last chunk) would corrupt.
TEST_F(ApiServerTest, HeadAnswersTheGetsHeadWithoutBreakingTheFraming) {
  TestConnection c(port_);
  for (const char* target : {
           "/status",
           "/read?count_samples=4194304&format=raw",  // the whole ring: 8 MiB
           "/read?start=8&count_samples=96000",       // a window by position, WAV
           "/read?count_samples=5000&format=flac",    // chunked
           "/read?start=4194304&count_samples=8",     // 416: not recorded yet
           "/read?count_samples=x",                   // 400
           "/peaks?points=10", "/gaps", "/metrics", "/",
           "/nothing",  // 404
       }) {
    ASSERT_TRUE(c.send_all(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto head = c.read_reply(/*head_request=*/true);
    ASSERT_TRUE(head) << target;
    auto get = c.get(target);
    ASSERT_TRUE(get) << target;
    EXPECT_EQ(head->status, get->status) << target;
    // The same fields in the same order; only the time may have moved on,
    // and the length of /metrics, which counts the HEAD.
    ASSERT_EQ(head->headers.size(), get->headers.size()) << target;
    for (size_t i = 0; i < head->headers.size(); ++i) {
      const auto& [name, value] = head->headers[i];
      EXPECT_EQ(name, get->headers[i].first) << target;
      if (name != "Date" && !(name == "Content-Length" && std::string(target) == "/metrics")) {
        EXPECT_EQ(value, get->headers[i].second) << target << " " << name;
      }
    }
    EXPECT_EQ(head->count_header("Date"), 1u) << target;
    if (std::string(target).find("flac") != std::string::npos) {
      EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
      EXPECT_EQ(head->count_header("Content-Length"), 0u);
    } else if (std::string(target) != "/metrics") {
      EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size())) << target;
    }
  }
  // A HEAD refused for its method carries Allow, and no body either.
  ASSERT_TRUE(c.send_all("HEAD /marks/1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto refused = c.read_reply(/*head_request=*/true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405u);
  EXPECT_EQ(refused->header("Allow"), "DELETE");
  EXPECT_EQ(refused->header("Content-Length"), "18");  // "method not allowed"
  auto next = c.get("/status");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST_F(ApiServerTest, MalformedRequestsAreRefusedAndTheServerCarriesOn) {
  const std::string host = "Host: localhost\r\n";
  const struct {
    std::string request;
    unsigned status;
    std::string body_start;
  } cases[] = {
      {"GET /status HTTP/9\r\n\r\n", 400, "bad request: "},
      {"GET /status HTTP/1.1\r\nBad Header\r\n\r\n", 400, "bad request: "},
      {"GET /status HTTP/1.1\r\n" + host + "X-Long: " + std::string(20000, 'a') + "\r\n\r\n", 431,
       "request header fields too large"},
      {"GET /status?" + std::string(20000, 'q') + " HTTP/1.1\r\n" + host + "\r\n", 414,
       "URI too long"},
      {"GET /status?" + std::string(9000, 'q') + " HTTP/1.1\r\n" + host + "\r\n", 414,
       "URI too long"},
      {"POST /status HTTP/1.1\r\n" + host + "Content-Length: 10000000\r\n\r\n", 400,
       "bad request: "},
      // Read as no body, the rest would be taken for the next request.
      {"GET /status HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "bad request: unsupported Transfer-Encoding"},
      {"GET /status HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 400, "bad request: "},
      {"GET /status HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "bad request: "},
      {"GET /status HTTP/1.1\r\n\r\n", 400, "bad request: missing Host header"},
  };
  for (const auto& c : cases) {
    TestConnection conn(port_);
    ASSERT_TRUE(conn.send_all(c.request));
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply) << c.request.substr(0, 40);
    EXPECT_EQ(reply->status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(reply->body.rfind(c.body_start, 0), 0u) << reply->body;
    EXPECT_TRUE(conn.peer_closed());
  }
  // A chunked body on its own is read, and an HTTP/1.0 request may leave
  // Host out.
  TestConnection chunked(port_);
  ASSERT_TRUE(chunked.send_all("GET /status HTTP/1.1\r\n" + host +
                               "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
  auto chunked_reply = chunked.read_reply();
  ASSERT_TRUE(chunked_reply);
  EXPECT_EQ(chunked_reply->status, 200u);
  TestConnection old(port_);
  ASSERT_TRUE(old.send_all("GET /status HTTP/1.0\r\n\r\n"));
  auto old_reply = old.read_reply();
  ASSERT_TRUE(old_reply);
  EXPECT_EQ(old_reply->status, 200u);

  TestConnection after(port_);
  auto ok = after.get("/status");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
}

TEST_F(ApiServerTest, RefusalIsNotLostWhileTheClientIsStillSending) {
  // Far more than the header limit, sent after the server has refused it:
  // closing on unread input would reset the connection under the answer.
  TestConnection c(port_);
  ASSERT_TRUE(c.send_all("GET /status HTTP/1.1\r\nX-Long: " + std::string(4 << 20, 'a')));
  ASSERT_TRUE(c.send_all("\r\n\r\n"));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431u);
}

TEST_F(ApiServerTest, TwoConcurrentClientsBothGetEveryAnswer) {
  auto client = [this](int* successes) {
    TestConnection c(port_);
    for (int i = 0; i < 25; ++i) {
      auto r = c.get(i % 2 ? "/status" : "/read?count_samples=1000&format=raw");
      if (r && r->status == 200) ++*successes;
    }
  };
  int a = 0;
  int b = 0;
  std::thread ta(client, &a);
  std::thread tb(client, &b);
  ta.join();
  tb.join();
  EXPECT_EQ(a, 25);
  EXPECT_EQ(b, 25);
}

TEST_F(ApiServerTest, ClientsThatLeaveEarlyDisturbNothing) {
  {
    // Leaves after the headers of an 8 MB answer.
    TestConnection c(port_);
    ASSERT_TRUE(c.send_all(
        "GET /read?count_samples=4194304&format=raw HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto head = c.read_reply(/*head_request=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Length"), "8388608");
  }
  {
    // Leaves before reading anything.
    TestConnection c(port_);
    ASSERT_TRUE(c.send_all("GET /read?count_samples=4194304 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
  {
    // Leaves in the middle of its request.
    TestConnection c(port_);
    ASSERT_TRUE(c.send_all("GET /sta"));
  }
  TestConnection next(port_);
  auto r = next.get("/read?count_samples=4194304&format=raw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  ASSERT_EQ(r->body.size(), 8388608u);
  EXPECT_EQ(static_cast<uint8_t>(r->body[2]), 1u);  // sample 1, little-endian
}

TEST_F(ApiServerTest, IdleConnectionDoesNotBlockOthers) {
  TestConnection idle(port_);
  TestConnection half(port_);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(half.send_all("GET /status HTTP/1.1\r\nHost: localhost\r\n"));
  // The server gives a silent connection far longer than this to speak.
  TestConnection other(port_, std::chrono::seconds(10));
  auto r = other.get("/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // The half-sent request is still answered once it is complete.
  ASSERT_TRUE(half.send_all("\r\n"));
  auto late = half.read_reply();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200u);
}

TEST_F(ApiServerTest, RunsOnANamedThread) {
  // The thread names itself as it starts; give it time on a loaded machine.
  bool found = false;
  for (int i = 0; i < 200 && !found; ++i) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      found = found || name == "api-server";
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(found);
}

TEST_F(ApiServerTest, StopsSoonAfterTheFlagEvenWithAnOpenConnection) {
  TestConnection idle(port_);
  ASSERT_TRUE(idle.get("/status"));
  const auto start = Clock::now();
  stop_->store(true);
  thread_.join();
  const auto elapsed = Clock::now() - start;
  // At once: the flag's descriptor wakes the thread. Generous for a loaded
  // machine.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  // Listener and connections are gone with the thread.
  EXPECT_TRUE(idle.peer_closed());
  TestConnection refused(port_);
  EXPECT_FALSE(refused.connected());
}

StopFlag* g_flag_for_signal = nullptr;
void store_stop_from_handler(int) { g_flag_for_signal->store(true); }

TEST_F(ApiServerTest, StopsWhenASignalHandlerSetsTheFlag) {
  // A handler may set the flag but not call into the server: the flag alone
  // must end the thread.
  g_flag_for_signal = stop_.get();
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = store_stop_from_handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  ASSERT_EQ(raise(SIGUSR2), 0);
  ASSERT_TRUE(stop_->load());
  thread_.join();
  sigaction(SIGUSR2, &previous, nullptr);
  TestConnection refused(port_);
  EXPECT_FALSE(refused.connected());
}

TEST(ApiServerBind, FailsWhenThePortIsTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto ring = make_shared_recorder<float>(16);
  auto t =
      spawn_api_thread<float>(ring, make_stop_flag(), facts_for<float>(listen, "x", 48000, 1, 64));
  ::close(fd);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "failed to bind HTTP server: Address already in use (os error 98)");
  EXPECT_TRUE(t.error().causes().empty());
  EXPECT_EQ(ring.use_count(), 1);  // nothing kept running
}

TEST(ApiServerBind, RefusesMalformedListenText) {
  for (const char* listen : {"localhost", "127.0.0.1:", "127.0.0.1:notaport", "127.0.0.1:70000"}) {
    auto stop = make_stop_flag();
    auto t = spawn_api_thread<uint16_t>(make_shared_recorder<uint16_t>(16), stop,
                                        facts_for<uint16_t>(listen, "x", 48000, 1, 32));
    if (t.ok()) {  // only on a failure of this test
      stop->store(true);
      t->join();
    }
    ASSERT_FALSE(t.ok()) << listen;
    EXPECT_EQ(t.error().message().rfind("failed to bind HTTP server: ", 0), 0u)
        << t.error().message();
  }
}

TEST(ApiServerBind, MalformedListenTextIsNamedExactly) {
  struct Case {
    const char* listen;
    const char* message;
  } cases[] = {
      {"localhost", "failed to bind HTTP server: invalid socket address syntax"},
      {"[::1]", "failed to bind HTTP server: invalid socket address syntax"},
      {"[::1", "failed to bind HTTP server: invalid socket address syntax"},
      {"[::1]7345", "failed to bind HTTP server: invalid socket address syntax"},
      {"127.0.0.1:", "failed to bind HTTP server: invalid port number ``"},
      {"127.0.0.1:070000", "failed to bind HTTP server: invalid port number `070000`"},
      {"[::1]:http", "failed to bind HTTP server: invalid port number `http`"},
  };
  for (const Case& c : cases) {
    auto stop = make_stop_flag();
    auto t = spawn_api_thread<uint16_t>(make_shared_recorder<uint16_t>(16), stop,
                                        facts_for<uint16_t>(c.listen, "x", 48000, 1, 32));
    if (t.ok()) {  // only on a failure of this test
      stop->store(true);
      t->join();
    }
    ASSERT_FALSE(t.ok()) << c.listen;
    EXPECT_EQ(t.error().message(), c.message);
    EXPECT_TRUE(t.error().causes().empty()) << c.listen;
  }
}

TEST(ApiServerBind, StopsAtOnceWhenTheFlagIsAlreadySet) {
  auto stop = make_stop_flag();
  stop->store(true);
  auto t = spawn_api_thread<float>(
      make_shared_recorder<float>(16), stop,
      facts_for<float>("127.0.0.1:" + std::to_string(free_port()), "x", 48000, 1, 64));
  ASSERT_TRUE(t.ok()) << t.error().message();
  t->join();
}

}  // namespace
}  // namespace auralith
