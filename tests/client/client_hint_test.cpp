// The last line of a failed client command's report: what to do about it.

#include "client/client_hint.h"

#include <gtest/gtest.h>

#include "client/status_command.h"
#include "test_support.h"

namespace auralith {
namespace {

// The defaults describe a request that got no HTTP answer: status 0, no reason text and no refused
// connection. Each case then names just what sets it apart.
HttpFailure failure(HttpStage stage, long status = 0, std::string reason = {},
                    bool refused = false) {
  HttpFailure f{stage, AppError("x")};
  f.status = status;
  f.reason = std::move(reason);
  f.refused = refused;
  return f;
}

// A timed-out request to a well-formed address gets no hint, and neither does a 500 whose body is
// only whitespace. A 401 is told apart by whether a token was sent, not by the service's own text.
// The refused case also drops the trailing slash of the server address.
TEST(ClientHint, SaysWhatToDoForEachKindOfFailure) {
  struct Case {
    const char* name;
    HttpFailure failure;
    std::string server;
    bool token;
    std::string hint;
  } cases[] = {
      {"refused", failure(HttpStage::Request, 0, {}, true), "http://127.0.0.1:7345/", false,
       "hint: is `auralith serve` running at http://127.0.0.1:7345?"},
      {"no scheme", failure(HttpStage::Request), "127.0.0.1:7345", false,
       "hint: write it as http://HOST:PORT (--server http://127.0.0.1:7345)"},
      {"timed out", failure(HttpStage::Request), "http://10.0.0.1:7345", false, ""},
      {"401", failure(HttpStage::Status, 401, "unauthorized"), "http://h:1", false,
       "hint: this service needs a token: --token-file FILE"},
      {"401 with a token", failure(HttpStage::Status, 401), "http://h:1", true,
       "hint: the service refused the token: --token-file must name the file the service reads "
       "its token from"},
      {"416", failure(HttpStage::Status, 416, "seconds exceeds available samples\n"), "http://h:1",
       false, "hint: the service says: seconds exceeds available samples"},
      {"empty body", failure(HttpStage::Status, 500, " \r\n"), "http://h:1", false, ""},
      {"body error", failure(HttpStage::Body), "http://h:1", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_hint(c.failure, c.server, c.token), c.hint) << c.name;
  }
}

// The service's words reach a terminal: one line, bounded, nothing raw.
TEST(ClientHint, ReasonIsOneBoundedEscapedLine) {
  EXPECT_EQ(reason_line("  first line  \r\nsecond"), "first line");
  EXPECT_EQ(reason_line("bell\x07 and \x1b[2J"), "bell\\x07 and \\x1b[2J");
  // A byte that is not valid UTF-8 becomes U+FFFD, while control characters are spelled out as \x
  // and two hex digits.
  EXPECT_EQ(reason_line("bad \xff byte"), "bad \xef\xbf\xbd byte");
  const std::string long_text(300, 'a');
  EXPECT_EQ(reason_line(long_text), std::string(200, 'a') + "…");
  // The limit of 200 counts characters, not bytes: 199 letters and one two-byte é are 201 bytes
  // and still fit. A cut at byte 200 would split the é and leave broken UTF-8 before the ellipsis.
  const std::string wide = std::string(199, 'a') + "ééé";
  EXPECT_EQ(reason_line(wide), std::string(199, 'a') + "é…");
}

// Through the real client: the hint survives the context put in front.
TEST(ClientHint, ReportsEndWithTheHint) {
  // The scripted body must travel from the HTTP failure through fetch_status into the error's
  // hint, which the report prints last, after a blank line.
  testing::ScriptedServer server(
      testing::http_reply("416 Range Not Satisfiable", "window exceeds recorded samples"));
  Result<StatusPayload> got = fetch_status(server.base_url(), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().hint(), "hint: the service says: window exceeds recorded samples");
  EXPECT_TRUE(got.error().report().ends_with(
      "\n\nhint: the service says: window exceeds recorded samples\n"))
      << got.error().report();
}

}  // namespace
}  // namespace auralith
