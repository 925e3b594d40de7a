// The GET client against a scripted loopback server: how each step's failure
// is described, and what is sent.

#include "client/http_client.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace auralith {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::http_reply;
using testing::ScriptedServer;

// One MiB, far above any body the tests below accept, so the size limit plays no part except where
// a test passes its own.
constexpr size_t kMax = 1 << 20;

// The limits are well under the 10 s for which the silent servers below hold the connection, so
// the client gives up first and the tests stay quick.
HttpRequestOptions short_limits() {
  HttpLimits l;
  l.head = 700ms;
  l.body_idle = 700ms;
  return testing::request_options(l);
}

// The path holds a dot segment, a double slash and an invalid percent escape. A client that
// normalised or re-encoded URLs would change the request line, so all three must arrive as
// written.
TEST(HttpClient, ReturnsTheBodyAndSendsThePathAsBuilt) {
  ScriptedServer server(http_reply("200 OK", "hello"));
  std::string url = server.base_url() + "/a/../b//read?x=1&y=%zz";
  Result<std::string, HttpFailure> got = http_get_bytes(url, kMax);
  ASSERT_TRUE(got.ok()) << got.error().error.report();
  EXPECT_EQ(*got, "hello");
  EXPECT_THAT(server.request_lines(), ElementsAre("GET /a/../b//read?x=1&y=%zz HTTP/1.1"));
}

// The words in brackets come from the status code, not from the server's status line: \"404
// Whatever\" is reported as Not Found. Codes without a standard phrase, such as 499 and 599, are
// shown as the number alone.
TEST(HttpClient, ErrorStatusesAreDescribedWithTheStandardReasonAndUrl) {
  struct Case {
    std::string status_line;
    std::string description;
  } cases[] = {
      {"404 Whatever", "HTTP status client error (404 Not Found) for url ({})"},
      {"416 Range Not Satisfiable",
       "HTTP status client error (416 Range Not Satisfiable) for url ({})"},
      {"499 Odd", "HTTP status client error (499) for url ({})"},
      {"500 Oops", "HTTP status server error (500 Internal Server Error) for url ({})"},
      {"599 Odd", "HTTP status server error (599) for url ({})"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(http_reply(c.status_line, "the service's explanation"));
    std::string url = server.base_url() + "/status";
    Result<std::string, HttpFailure> got = http_get_bytes(url, kMax);
    ASSERT_FALSE(got.ok()) << c.status_line;
    EXPECT_EQ(got.error().stage, HttpStage::Status);
    std::string expected = c.description;
    // The server picks its port at run time, so the URL is filled in for the braces here.
    expected.replace(expected.find("{}"), 2, url);
    EXPECT_EQ(got.error().error.message(), expected);
    // The response body must not slip in as a cause; the error's chain holds the status alone.
    EXPECT_TRUE(got.error().error.causes().empty());
  }
}

// Errors start at 400, so even the unassigned 399 passes. A 302 is handed back as a success like
// any other status below that line.
TEST(HttpClient, NonErrorStatusesAreAccepted) {
  for (std::string status : {"204 No Content", "302 Found", "399 Odd"}) {
    ScriptedServer server(http_reply(status, ""));
    EXPECT_TRUE(http_get_bytes(server.base_url(), kMax).ok()) << status;
  }
}

// Text that cannot be parsed as a URL, here through a missing scheme, a port above 65535, a space
// in the host or no text at all, is reported without it. A URL that parses but has a scheme the
// client does not speak is named in the message.
TEST(HttpClient, UnusableUrlsAreBuilderErrorsAndNothingIsSent) {
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"127.0.0.1:7345/status", "builder error"},
      {"http://127.0.0.1:99999/status", "builder error"},
      {"http://exa mple/status", "builder error"},
      {"", "builder error"},
      {"ftp://127.0.0.1/status", "builder error for url (ftp://127.0.0.1/status)"},
      {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
  };
  for (const Case& c : cases) {
    Result<std::string, HttpFailure> got = http_get_bytes(c.url, kMax);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().stage, HttpStage::Request);
    EXPECT_EQ(got.error().error.message(), c.message) << c.url;
    // The message says no more than \"builder error\", so a cause has to tell the user what was
    // wrong.
    EXPECT_FALSE(got.error().error.causes().empty()) << c.url;
  }
}

TEST(HttpClient, RefusedConnectionCarriesTransportAndSystemCauses) {
  // The port was free a moment ago, so connecting to it is refused at once instead of running into
  // a time limit.
  std::string url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/status";
  Result<std::string, HttpFailure> got = http_get_bytes(url, kMax);
  ASSERT_FALSE(got.ok());
  const AppError& e = got.error().error;
  EXPECT_EQ(got.error().stage, HttpStage::Request);
  EXPECT_EQ(e.message(), "error sending request for url (" + url + ")");
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_THAT(e.causes()[0], HasSubstr("Failed to connect"));
  // 111 is ECONNREFUSED on Linux; the number ties this expectation to that platform.
  EXPECT_EQ(e.causes()[1], "Connection refused (os error 111)");
}

// The connection succeeds, but no HTTP status line arrives. The failure therefore still belongs to
// the request stage, since no status was ever known.
TEST(HttpClient, AnAnswerThatIsNotHttpFailsWhileReceivingTheHead) {
  ScriptedServer server("SSH-2.0-nonsense\r\n\r\n");
  Result<std::string, HttpFailure> got = http_get_bytes(server.base_url() + "/status", kMax);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().stage, HttpStage::Request);
  EXPECT_THAT(got.error().error.message(), HasSubstr("error sending request for url ("));
}

// The server accepts and sends nothing for 10 s, so the 700 ms limit on the head ends the wait.
TEST(HttpClient, SilentServerTimesOutBeforeTheHead) {
  ScriptedServer server("", 10s);
  Result<std::string, HttpFailure> got =
      http_get_bytes(server.base_url() + "/status", kMax, short_limits());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().stage, HttpStage::Request);
  EXPECT_THAT(got.error().error.causes(), ElementsAre("operation timed out"));
}

// The head is complete, which moves the failure from the request stage to the body stage. Seven of
// the promised 100 bytes arrive, then the idle limit ends the wait.
TEST(HttpClient, BodyStallingAfterTheHeadTimesOut) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  ScriptedServer server(reply, 10s);
  Result<std::string, HttpFailure> got =
      http_get_bytes(server.base_url() + "/read", kMax, short_limits());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().stage, HttpStage::Body);
  EXPECT_EQ(got.error().error.message(), "request or response body error");
  EXPECT_THAT(got.error().error.causes(), ElementsAre("operation timed out"));
}

// Here the server closes instead of stalling, so the shortfall shows at once: 100 announced minus
// the 7 bytes of \"partial\" leaves 93. Without this check a truncated recording would pass for a
// whole one.
TEST(HttpClient, BodyCutShortIsABodyError) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial";
  ScriptedServer server(reply);
  Result<std::string, HttpFailure> got = http_get_bytes(server.base_url() + "/read", kMax);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().stage, HttpStage::Body);
  EXPECT_EQ(got.error().error.message(), "request or response body error");
  ASSERT_FALSE(got.error().error.causes().empty());
  EXPECT_THAT(got.error().error.causes()[0], HasSubstr("93 bytes remaining"));
}

// 5000 bytes against a limit of 4096: the call fails as a whole and does not return a shortened
// body.
TEST(HttpClient, BodyOverTheLimitIsRefused) {
  ScriptedServer server(http_reply("200 OK", std::string(5000, 'x')));
  Result<std::string, HttpFailure> got = http_get_bytes(server.base_url(), 4096);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().stage, HttpStage::Body);
}

// The sink hears of the body only once the head was accepted, and its own
// failure comes back unchanged.
TEST(HttpClient, SinkIsNotStartedForARefusalAndItsErrorsPassThrough) {
  // Counts calls to begin() before deciding whether to refuse, so a refused start is counted as
  // well. write() accepts everything, which leaves begin() as the one possible source of a sink
  // error.
  struct RecordingSink : BodySink {
    int begun = 0;
    bool refuse = false;
    Status begin() override {
      ++begun;
      if (refuse) return fail(AppError("sink says no"));
      return {};
    }
    Status write(std::span<const uint8_t>) override { return {}; }
  };
  {
    ScriptedServer server(http_reply("416 Range Not Satisfiable", "no"));
    RecordingSink sink;
    EXPECT_FALSE(http_get(server.base_url(), sink).ok());
    // A sink that opened its output in begin() would otherwise create a file for an error answer.
    EXPECT_EQ(sink.begun, 0);
  }
  {
    ScriptedServer server(http_reply("200 OK", "body"));
    RecordingSink sink;
    sink.refuse = true;
    Result<long, HttpFailure> got = http_get(server.base_url(), sink);
    ASSERT_FALSE(got.ok());
    // The sink's own stage keeps a local failure, such as one from writing a file, apart from a
    // fault of the network or the service.
    EXPECT_EQ(got.error().stage, HttpStage::Sink);
    EXPECT_EQ(got.error().error, AppError("sink says no"));
  }
  {
    ScriptedServer server(http_reply("200 OK", ""));
    RecordingSink sink;
    ASSERT_TRUE(http_get(server.base_url(), sink).ok());
    EXPECT_EQ(sink.begun, 1);  // an empty body still starts the sink
  }
}

// A body that keeps coming, one byte now and then, never trips the silence
// limit; the rate limit ends it.
TEST(HttpClient, DrippedBodyFailsOnTheLowSpeedLimit) {
  // At one byte per 100 ms the 200-byte body alone would need about 20 s. Each gap is short, so a
  // limit on silence would not end it.
  ScriptedServer server(testing::Script([](const std::string&) {
    return testing::ScriptedReply{.bytes = http_reply("200 OK", std::string(200, 'd')),
                                  .drip = 100ms};
  }));
  HttpRequestOptions options = testing::request_options(testing::low_speed(100, 2s));
  auto start = std::chrono::steady_clock::now();
  Result<std::string, HttpFailure> got = http_get_bytes(server.base_url(), kMax, options);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().stage, HttpStage::Body);
  // Other causes may stand beside the time-out, so the list is not compared as a whole.
  EXPECT_THAT(got.error().error.causes(), ::testing::Contains("operation timed out"));
  // Ending within 10 s, half the time the full body needs, shows that the client gave up on the
  // rate and did not read to the end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The token file's secret goes out as a bearer token, and only when given.
TEST(HttpClient, BearerTokenIsSentOnlyWhenGiven) {
  // Both requests go to one server and are kept in order of arrival: the first without a token,
  // the second with one. This also shows that the token does not stick to later or earlier calls.
  ScriptedServer server(http_reply("200 OK", "x"));
  ASSERT_TRUE(http_get_bytes(server.base_url() + "/a", kMax).ok());
  ASSERT_TRUE(
      http_get_bytes(server.base_url() + "/b", kMax, testing::request_options({}, "s3cr3t-t0ken"))
          .ok());
  auto heads = server.request_heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[0], ::testing::Not(HasSubstr("Authorization")));
  // The line breaks on both sides pin the whole header line, with nothing before the name or after
  // the token.
  EXPECT_THAT(heads[1], HasSubstr("\r\nAuthorization: Bearer s3cr3t-t0ken\r\n"));
}

// The proxy address is a free port with no listener, so a client that obeyed either variable would
// fail to connect instead of reaching the server.
TEST(HttpClient, ProxyVariablesFromTheEnvironmentAreIgnored) {
  ScriptedServer server(http_reply("200 OK", "direct"));
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing::free_port());
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  ::setenv("ALL_PROXY", dead_proxy.c_str(), 1);
  Result<std::string, HttpFailure> got = http_get_bytes(server.base_url(), kMax);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  // The check comes after both variables are cleared, because a failing ASSERT leaves the test at
  // once and would otherwise let the dead proxy reach later tests in the same process.
  ASSERT_TRUE(got.ok()) << got.error().error.report();
  EXPECT_EQ(*got, "direct");
}

}  // namespace
}  // namespace auralith
