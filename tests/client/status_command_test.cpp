#include "client/status_command.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/stdout_line.h"
#include "test_support.h"

namespace auralith {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::http_reply;
using testing::ScriptedServer;
using ::testing::StartsWith;

const std::string kDocument =
    R"({"source":"mic:USB \"Pro\" é","sample_rate":44100,"channels":2,"sample_format":"f32",)"
    R"("head":12,"len":34,"capacity":56,"total_written":78,"wraps":1,"peak_level":0.5,)"
    R"("buffered_seconds":1.5,"capacity_seconds":3600.0,"ring_bytes":224})";

TEST(StatusLine, PrintsTenFieldsInOrder) {
  Result<StatusPayload> p = read_status_json(kDocument);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(format_status_line(*p),
            "source=mic:USB \"Pro\" é | rate=44100 | channels=2 | format=f32 | head=12 | "
            "total=78 | wraps=1 | buffered=1.50s | capacity=3600.00s | level=0.5000");
}

// The last digit comes from the exact binary value, ties to even: 0.125 and
// 0.375 are exact ties; 0.145 and 0.00005f are stored just below theirs.
TEST(StatusLine, FixedPointIsRoundedFromTheStoredValue) {
  struct Case {
    double seconds;
    float level;
    std::string buffered, level_text;
  } cases[] = {
      {0.125, 0.0f, "buffered=0.12s", "level=0.0000"},
      {0.375, 1.0f, "buffered=0.38s", "level=1.0000"},
      {0.145, 0.00005f, "buffered=0.14s", "level=0.0000"},  // 0.00005f is 4.99999987e-05
      {2.675, 0.12345f, "buffered=2.67s", "level=0.1235"},
      {1e20, 1.00005f, "buffered=100000000000000000000.00s", "level=1.0000"},
      {2.5e-7, 3.0e-8f, "buffered=0.00s", "level=0.0000"},
  };
  for (const Case& c : cases) {
    StatusPayload p;
    p.buffered_seconds = c.seconds;
    p.peak_level = c.level;
    std::string line = format_status_line(p);
    EXPECT_THAT(line, HasSubstr(" | " + c.buffered + " | ")) << c.seconds;
    EXPECT_THAT(line, ::testing::EndsWith(" | " + c.level_text)) << c.level;
  }
}

TEST(StatusCommand, ReadsTheProjectsOwnService) {
  std::vector<int16_t> samples(480, 100);
  samples[7] = -16384;
  testing::ApiService service(samples);
  Result<StatusPayload> p = fetch_status(service.base_url() + "//");
  ASSERT_TRUE(p.ok()) << p.error().report();
  EXPECT_EQ(format_status_line(*p),
            "source=silence-fallback | rate=48000 | channels=1 | format=i16 | head=480 | "
            "total=480 | wraps=0 | buffered=0.01s | capacity=0.10s | level=0.5000");
  EXPECT_EQ(p->ring_bytes, 9600u);
}

// Documents a scripted service returns, and what the command makes of them.
TEST(StatusCommand, DecodesOrRefusesOddDocuments) {
  auto with = [](std::string from, std::string to) {
    std::string doc = kDocument;
    doc.replace(doc.find(from), from.size(), to);
    return doc;
  };
  struct Case {
    std::string name;
    std::string body;
    bool accepted;
    std::string reader_message;  // how the reader's message starts
  } cases[] = {
      {"extra key", with("\"head\":12", "\"extra\":{\"a\":[1,null]},\"head\":12"), true, ""},
      {"array form", R"(["s",1,1,"i16",0,0,1,0,0,0,0,0,2])", true, ""},
      {"missing wraps", with("\"wraps\":1,", ""), false, "missing field `wraps`"},
      {"duplicate head", with("\"head\":12", "\"head\":12,\"head\":13"), false,
       "duplicate field `head`"},
      {"not json", "<html>busy</html>", false, ""},
      {"empty", "", false, ""},
      {"trailing garbage", kDocument + "x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(http_reply("200 OK", c.body));
    Result<StatusPayload> p = fetch_status(server.base_url());
    ASSERT_EQ(p.ok(), c.accepted);
    if (c.accepted) continue;
    const AppError& e = p.error();
    EXPECT_EQ(e.message(), "failed to parse recorder status");
    ASSERT_EQ(e.causes().size(), 2u);
    EXPECT_EQ(e.causes()[0], "error decoding response body");
    EXPECT_THAT(e.causes()[1], StartsWith(c.reader_message));
    EXPECT_THAT(e.causes()[1], HasSubstr(" at line 1 column "));
  }
}

TEST(StatusCommand, FailureContexts) {
  {
    ScriptedServer server(http_reply("500 Internal Server Error", "serialization error: x"));
    Result<StatusPayload> p = fetch_status(server.base_url());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(),
              AppError("recorder service returned an error",
                       {"HTTP status server error (500 Internal Server Error) for url (" +
                        server.base_url() + "/status)"}));
  }
  {
    ScriptedServer server(http_reply("404 Not Found", "not found"));
    Result<StatusPayload> p = fetch_status(server.base_url() + "/api/");
    ASSERT_FALSE(p.ok());
    EXPECT_THAT(p.error().causes(),
                ElementsAre("HTTP status client error (404 Not Found) for url (" +
                            server.base_url() + "/api/status)"));
  }
  {
    ScriptedServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        "400\r\n\r\n{\"source\":");
    Result<StatusPayload> p = fetch_status(server.base_url());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "failed to parse recorder status");
    EXPECT_EQ(p.error().causes()[0], "request or response body error");
  }
  {
    Result<StatusPayload> p = fetch_status("localhost:7345");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "failed to reach recorder service");
    EXPECT_THAT(p.error().causes()[0], StartsWith("builder error"));
  }
}

// A float capture that delivered an infinite sample: the service writes the
// peak as null, and its own client reads and prints it.
TEST(StatusCommand, NullPeakReadsAsNotANumber) {
  ScriptedServer server(http_reply("200 OK", testing::status_document("f32", 2, "null")));
  Result<StatusPayload> p = fetch_status(server.base_url());
  ASSERT_TRUE(p.ok()) << p.error().report();
  EXPECT_THAT(format_status_line(*p), ::testing::EndsWith(" | level=nan"));
}

TEST(StatusCommand, AnswersOtherThanADocumentAreRefused) {
  struct Case {
    std::string reply;
    std::string cause;
  } cases[] = {
      {"HTTP/1.1 302 Found\r\nLocation: /\r\nContent-Length: 0\r\n\r\n", "status 302 Found"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "status 204 No Content"},
      {http_reply("200 OK", kDocument, "text/html"), "Content-Type `text/html`"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.reply);
    Result<StatusPayload> p = fetch_status(server.base_url());
    ASSERT_FALSE(p.ok()) << c.cause;
    EXPECT_EQ(p.error().message(), "recorder service returned an unexpected answer");
    EXPECT_THAT(p.error().causes(), ::testing::Contains(HasSubstr(c.cause)));
  }
  // A document dripped a byte at a time fails on the rate limit, and an
  // endless one at the size limit.
  ScriptedServer dripped(testing::Script([](const std::string&) {
    return testing::ScriptedReply{.bytes = http_reply("200 OK", kDocument),
                                  .drip = std::chrono::milliseconds(100)};
  }));
  Result<StatusPayload> p =
      fetch_status(dripped.base_url(),
                   testing::request_options(testing::low_speed(100, std::chrono::seconds(2))));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "failed to parse recorder status");
  EXPECT_THAT(p.error().causes(), ::testing::Contains("operation timed out"));

  ScriptedServer endless(testing::Script([](const std::string&) {
    return testing::ScriptedReply{
        .bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"source\":\"",
        .endless = true};
  }));
  p = fetch_status(endless.base_url());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "failed to parse recorder status");
}

// Fields from the service can carry escape sequences; on a terminal they are
// shown, not obeyed. A pipe gets the line as it is.
TEST(StatusCommand, ControlCharactersReachATerminalEscaped) {
  ScriptedServer server(http_reply(
      "200 OK",
      testing::status_document("i16", 1, "0.0", R"("mic:\u001b]0;owned\u0007\u001b[2J")")));
  Result<StatusPayload> p = fetch_status(server.base_url());
  ASSERT_TRUE(p.ok()) << p.error().report();
  const std::string line = format_status_line(*p);

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  ASSERT_TRUE(write_result_line(line, tty).ok());
  std::string shown;
  pollfd pfd{master, POLLIN, 0};
  while (shown.find('\n') == std::string::npos && ::poll(&pfd, 1, 2000) > 0) {
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  ::close(tty);
  ::close(master);
  EXPECT_THAT(shown, StartsWith("source=mic:\\x1b]0;owned\\x07\\x1b[2J | rate=48000"));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(write_result_line(line, fds[1]).ok());
  ::close(fds[1]);
  char buf[512];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), line + "\n");
}

}  // namespace
}  // namespace auralith
