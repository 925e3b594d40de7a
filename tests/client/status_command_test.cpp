#include "client/status_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace auralith {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScriptedServer;
using testing::http_reply;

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
    EXPECT_EQ(p.error(), AppError("recorder service returned an error",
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
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"source\":");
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

}  // namespace
}  // namespace auralith
