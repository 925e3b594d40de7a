// The HTTP manners of the built program on the fake capture device, route by
// route over real sockets: HEAD answers the GET's head without a body (and
// opens no window or stream), a 405 says what is allowed, every answer is
// dated, changing answers are not to be cached, a window names its file, a
// new mark its place, a "not held" answer what is held; the routes beyond
// /read and /status refuse names they do not take and request bodies, and
// /metrics counts each of them under its own route.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "core/wall_time.h"
#include "fixtures/fake_alsa.h"
#include "serve/serve_session.h"
#include "support/read_file.h"
#include "support/run_program.h"

namespace auralith::testing {
namespace {

namespace json = boost::json;

constexpr uint64_t kRate = 8000;
constexpr uint64_t kChannels = 2;

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

// Sends one request with "Connection: close" and reads until the server
// closes: a HEAD whose answer carried a body, or a stream it started, shows
// as bytes after the head or as no end at all (nothing within 20 s).
std::optional<Answer> exchange(uint16_t port, const std::string& method, const std::string& target,
                               const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  bool closed = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) closed = true;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (!closed || end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return std::nullopt;
  Answer a;
  a.status = std::atoi(raw.c_str() + 9);
  size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const size_t colon = line.find(':');
    const size_t value = line.find_first_not_of(' ', colon + 1);
    a.headers.emplace_back(line.substr(0, colon),
                           value == std::string::npos ? "" : line.substr(value));
    at = eol + 2;
  }
  a.body = raw.substr(end + 4);
  return a;
}

// RFC 9110's IMF-fixdate.
bool is_http_date(const std::string& v) {
  static const std::regex date(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  return std::regex_match(v, date);
}

uint64_t number(const json::object& o, const char* key) { return o.at(key).to_number<uint64_t>(); }

class HttpManners : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.set_alsa_config(
        test::write_fake_alsa_config({test::FakeDevice::fixed("S16_LE", kRate, kChannels), {}},
                                     session_.dir().file("fake.conf")));
    PtyProcess& p =
        session_.start({"--clips-dir", session_.dir().file("clips"), "--ring-minutes", "0.5"});
    ASSERT_TRUE(session_.wait_for_dashboard("mic:default")) << p.screen_text() << p.stderr_text();
    ASSERT_TRUE(wait_for_samples(session_.port(), 2 * kRate * kChannels));
    port_ = session_.port();
  }

  void TearDown() override {
    session_.process().send("q");
    EXPECT_TRUE(session_.process().wait_exit(kPatience).has_value());
  }

  uint64_t total_written() {
    auto status = exchange(port_, "GET", "/status");
    if (!status || status->status != 200) return 0;
    return number(json::parse(status->body).as_object(), "total_written");
  }

  ServeSession session_;
  uint16_t port_ = 0;
};

TEST_F(HttpManners, HeadAnswersEveryGetRouteWithItsHeadAlone) {
  // A mark and a saved clip, so that their routes have something to show.
  auto mark = exchange(port_, "POST", "/marks?label=door&seconds_ago=1");
  ASSERT_TRUE(mark);
  ASSERT_EQ(mark->status, 201) << mark->body;
  const uint64_t mark_id = number(json::parse(mark->body).as_object(), "id");
  EXPECT_EQ(mark->header("Location"), "/marks/" + std::to_string(mark_id));
  auto clip = exchange(port_, "POST", "/clips?seconds_before=1");
  ASSERT_TRUE(clip);
  ASSERT_EQ(clip->status, 202) << clip->body;
  const std::string clip_path =
      "/clips/" + std::to_string(number(json::parse(clip->body).as_object(), "id"));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    auto saved = exchange(port_, "GET", clip_path);
    if (saved && saved->status == 200) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clip was not saved";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A window by position stays the same from one request to the next.
  const uint64_t at = total_written() / 2 / kChannels * kChannels;
  const std::string window = "/read?start=" + std::to_string(at) + "&count_samples=800";

  struct Case {
    std::string target;
    // Whether the GET's body is the same from one request to the next, so
    // that the two heads agree on every value but Date.
    bool steady;
    bool no_store;
  };
  const std::vector<Case> cases = {
      {"/", true, true},
      {"/status", false, true},
      {window, true, true},
      {window + "&format=raw", true, true},
      {window + "&format=flac", true, true},
      {"/read?seconds=0.5", false, true},
      {"/peaks?points=10&start=0&end=1600", true, true},
      {"/gaps", true, true},
      {"/metrics", false, false},
      {"/marks", true, true},
      {"/clips", true, true},
      {clip_path, true, true},
      {"/read?start=1000000000000&count_samples=2", false, false},  // 416
      {"/peaks", true, false},                                      // 400
      {"/nothing", true, false},                                    // 404
  };
  for (const Case& c : cases) {
    auto head = exchange(port_, "HEAD", c.target);
    auto get = exchange(port_, "GET", c.target);
    ASSERT_TRUE(head && get) << c.target;
    EXPECT_EQ(head->status, get->status) << c.target;
    EXPECT_EQ(head->body, "") << c.target;
    EXPECT_EQ(head->names(), get->names()) << c.target;
    for (const auto& [name, value] : head->headers) {
      if (name == "Date") {
        EXPECT_TRUE(is_http_date(value)) << c.target << ": " << value;
      } else if (c.steady) {
        EXPECT_EQ(get->header(name), value) << c.target << " " << name;
      }
    }
    ASSERT_TRUE(get->header("Date")) << c.target;
    EXPECT_EQ(get->header("Cache-Control") == "no-store", c.no_store) << c.target;
    if (get->header("Transfer-Encoding") == "chunked") {
      EXPECT_FALSE(head->header("Content-Length")) << c.target;
    } else if (c.steady) {
      EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size())) << c.target;
    }
    if (get->status == 200 && c.target.starts_with("/read")) {
      // The page's name for the download: the first sample's UTC time to
      // the millisecond, ':' as '-', then the format.
      const std::string time = *get->header("Auralith-Start-Time");
      std::string stamp = time.substr(0, 23) + "Z";
      std::replace(stamp.begin(), stamp.end(), ':', '-');
      const std::string ext = c.target.find("format=raw") != std::string::npos    ? "raw"
                              : c.target.find("format=flac") != std::string::npos ? "flac"
                                                                                  : "wav";
      EXPECT_EQ(get->header("Content-Disposition"),
                "attachment; filename=\"auralith-" + stamp + "." + ext + "\"")
          << c.target;
    }
  }

  // A stream's HEAD starts none: the answer ends with its head.
  auto stream = exchange(port_, "HEAD", "/stream?seconds_ago=1&format=raw");
  ASSERT_TRUE(stream) << "the HEAD of a stream did not end";
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->body, "");
  EXPECT_EQ(stream->header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(stream->header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(stream->header("Auralith-Start"));
  EXPECT_EQ(stream->header("Cache-Control"), "no-store");
  auto far = exchange(port_, "HEAD", "/stream?start=1000000000000");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->status, 416);
  EXPECT_TRUE(far->header("Auralith-Newest"));

  // The mark's Location is where it is removed.
  auto removed = exchange(port_, "DELETE", *mark->header("Location"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);
}

TEST_F(HttpManners, NotHeldSaysWhatIsHeldAndEveryClientCanTellIt) {
  const UnixNanos before = realtime_now();
  const uint64_t newest_before = total_written();
  auto r = exchange(port_, "GET", "/read?start=1000000000000&count_samples=2");
  const uint64_t newest_after = total_written();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 416) << r->body;
  EXPECT_EQ(r->header("Auralith-Oldest"), "0");
  const uint64_t newest = std::stoull(r->header("Auralith-Newest").value_or("0"));
  EXPECT_GE(newest, newest_before);
  EXPECT_LE(newest, newest_after);
  auto from = parse_time_point(r->header("Auralith-Held-From").value_or(""));
  auto to = parse_time_point(r->header("Auralith-Held-To").value_or(""));
  ASSERT_TRUE(from.ok() && to.ok()) << r->body;
  // The span is the audio held, by the ring's clock, and ends about now.
  const double held = static_cast<double>(*to - *from) / kNanosPerSecond;
  EXPECT_NEAR(held, static_cast<double>(newest) / (kRate * kChannels), 0.05);
  EXPECT_NEAR(static_cast<double>(*to - before) / kNanosPerSecond, 0, 2.0);

  // What reading.md says of command-line clients, as they are installed.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port_) + "/read?start=1000000000000&count_samples=2";
  const std::string file = session_.dir().file("piece.wav");
  if (::access("/usr/bin/wget", X_OK) == 0) {
    // wget takes a 416 for a finished download, whatever its options; the
    // status it prints tells.
    for (const char* options : {"-q", "-q --content-on-error"}) {
      CommandResult r =
          run_command(std::string("wget ") + options + " -O '" + file + "' '" + url + "'; echo $?");
      EXPECT_EQ(r.out, "0\n") << options;
    }
    CommandResult told = run_command("wget -q -S -O '" + file + "' '" + url +
                                     "' 2>&1 | grep -q '^  HTTP/[0-9.]* 200 '; echo $?");
    EXPECT_EQ(told.out, "1\n");
  }
  if (::access("/usr/bin/curl", X_OK) == 0) {
    CommandResult caught = run_command("curl -sf -o '" + file + "' '" + url + "'; echo $?");
    EXPECT_EQ(caught.out, "22\n");
  }
}

TEST_F(HttpManners, MethodsParametersAndBodiesAreJudgedWithASentence) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;        // the body, whole
    std::string allow = "";  // for a 405
  };
  const std::string mark_names = "(POST /marks takes label, seconds_ago, start, at)";
  const std::vector<Case> cases = {
      // What each path allows.
      {"PUT", "/status", "", 405, "method not allowed", "GET, HEAD"},
      {"POST", "/read?seconds=1", "", 405, "method not allowed", "GET, HEAD"},
      {"DELETE", "/stream", "", 405, "method not allowed", "GET, HEAD"},
      {"PUT", "/marks", "", 405, "method not allowed", "GET, HEAD, POST"},
      {"GET", "/marks/1", "", 405, "method not allowed", "DELETE"},
      {"POST", "/clips/1", "", 405, "method not allowed", "GET, HEAD, DELETE"},
      // Names a route does not take, route by route.
      {"POST", "/marks?lable=door", "", 400, "unknown parameter: lable " + mark_names},
      {"POST", "/marks?label=a&seconds=1&x=", "", 400,
       "unknown parameters: seconds, x " + mark_names},
      {"GET", "/marks?label=door", "", 400, "unknown parameter: label (GET /marks takes none)"},
      {"DELETE", "/marks/1?force=1", "", 400,
       "unknown parameter: force (DELETE /marks/ID takes none)"},
      {"POST", "/clips?seconds_befor=1", "", 400,
       "unknown parameter: seconds_befor (POST /clips takes label, seconds_before, seconds_after, "
       "mark, from, to, start, count_samples)"},
      {"GET", "/clips?all=1", "", 400, "unknown parameter: all (GET /clips takes none)"},
      {"GET", "/clips/1?download=1", "", 400,
       "unknown parameter: download (GET /clips/ID takes none)"},
      {"GET", "/stream?formt=raw", "", 400,
       "unknown parameter: formt (GET /stream takes start, seconds_ago, from, format, bitrate)"},
      {"GET", "/peaks?points=10&form=1", "", 400,
       "unknown parameter: form (GET /peaks takes points, start, end, from, to)"},
      {"HEAD", "/gaps?since=0", "", 400, ""},  // the same refusal, without its body
      {"GET", "/gaps?since=0", "", 400, "unknown parameter: since (GET /gaps takes none)"},
      // A body where the parameters belong in the query.
      {"POST", "/marks", "label=door", 400,
       "POST /marks takes its parameters in the query of the URL (/marks?name=value&…), not in "
       "a request body; send it without a body"},
      {"POST", "/clips?seconds_before=1", "x", 400,
       "POST /clips takes its parameters in the query of the URL (/clips?name=value&…), not in "
       "a request body; send it without a body"},
      {"GET", "/peaks?points=1", "{}", 400,
       "GET /peaks takes its parameters in the query of the URL (/peaks?name=value&…), not in a "
       "request body; send it without a body"},
      // /read and /status pass over names they do not know, as ever.
      {"GET", "/status?verbose=1", "", 200, ""},
      {"GET", "/read?count_samples=2&format=raw&x=1", "", 200, ""},
  };
  for (const Case& c : cases) {
    auto r = exchange(port_, c.method, c.target, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << ": " << r->body;
    if (c.status != 200) {
      EXPECT_EQ(r->body, c.text) << c.method << " " << c.target;
    }
    EXPECT_EQ(r->header("Allow"), c.allow.empty() ? std::nullopt : std::optional(c.allow))
        << c.method << " " << c.target;
    EXPECT_TRUE(r->header("Date")) << c.method << " " << c.target;
  }
  // None of those made a mark or a clip.
  EXPECT_EQ(exchange(port_, "GET", "/marks")->body, "[]");
  EXPECT_EQ(exchange(port_, "GET", "/clips")->body, "[]");

  // Each route beyond the original ones is counted under its own label.
  ASSERT_EQ(exchange(port_, "POST", "/marks?label=door")->status, 201);
  auto metrics = exchange(port_, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  for (const char* line : {
           "auralith_http_requests_total{route=\"/marks\",code=\"201\"} 1\n",
           "auralith_http_requests_total{route=\"/marks\",code=\"400\"} 5\n",
           "auralith_http_requests_total{route=\"/marks\",code=\"405\"} 2\n",
           "auralith_http_requests_total{route=\"/clips\",code=\"400\"} 4\n",
           "auralith_http_requests_total{route=\"/stream\",code=\"400\"} 1\n",
           "auralith_http_requests_total{route=\"/gaps\",code=\"400\"} 2\n",
           "auralith_http_requests_total{route=\"/peaks\",code=\"400\"} 2\n",
       }) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  }
  EXPECT_NE(metrics->body.find("auralith_http_response_bytes_total{route=\"/stream\"} "),
            std::string::npos);
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    RunResult checked = run_program({.args = {"check", "metrics"},
                                     .stdin_text = metrics->body,
                                     .program = "/usr/bin/promtool"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
}

}  // namespace
}  // namespace auralith::testing
