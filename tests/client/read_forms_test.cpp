// The ways `auralith read` names a window: the command line as typed, to
// the query the service gets or to the error that stops it first. A mixture
// the service would refuse never leaves the machine, and the original form's
// URL stays byte for byte what it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "client/base_url.h"
#include "client/read_command.h"
#include "test_support.h"

namespace auralith {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::service_script;
using testing::TempDir;
using testing::write_file;

constexpr const char* kBase = "http://127.0.0.1:7345";

// What `read` followed by `words` comes to: the URL it would send, "usage: "
// and the parser's message (exit status 2), or "check: " and the message of
// the checks made before any request (exit status 1).
std::string outcome(const std::vector<std::string>& words) {
  std::vector<std::string> args{"auralith", "read"};
  args.insert(args.end(), words.begin(), words.end());
  CliOutcome parsed = parse_command_line(args, 100);
  if (const CliExit* exit = std::get_if<CliExit>(&parsed)) {
    const std::string report = exit->err;
    EXPECT_EQ(exit->status, 2) << report;
    const size_t end = report.find("\n\nUsage: auralith read [OPTIONS] --count-samples");
    if (!report.starts_with("error: ") || end == std::string::npos) return "odd report: " + report;
    return "usage: " + report.substr(7, end - 7);
  }
  const auto& args_read = std::get<ReadArgs>(std::get<Cli>(parsed).command);
  if (Status checked = check_read_args(args_read); !checked.ok()) {
    return "check: " + checked.error().message();
  }
  return read_url(args_read);
}

struct FormCase {
  std::vector<std::string> words;
  std::string expected;  // a path and query after kBase, or an error as outcome() writes it
};

void expect_outcomes(const std::vector<FormCase>& cases) {
  for (const FormCase& c : cases) {
    std::string want = c.expected.starts_with("/") ? kBase + c.expected : c.expected;
    EXPECT_EQ(outcome(c.words), want) << ::testing::PrintToString(c.words);
  }
}

TEST(ReadForms, EachFormBecomesItsQuery) {
  expect_outcomes({
      // The original form, unchanged.
      {{"--count-samples", "48000"}, "/read?end_back_samples=0&count_samples=48000&format=wav"},
      {{"--format", "raw", "--end-back-samples", "100", "--count-samples", "5"},
       "/read?end_back_samples=100&count_samples=5&format=raw"},
      // By duration; a value is sent as typed, a '+' escaped so that it
      // does not arrive as a space.
      {{"--seconds", "30"}, "/read?seconds=30&format=wav"},
      {{"--end-back-seconds", "0.25", "--seconds", "1.5", "--format", "raw"},
       "/read?seconds=1.5&end_back_seconds=0.25&format=raw"},
      {{"--seconds", "+007.50"}, "/read?seconds=%2B007.50&format=wav"},
      {{"--seconds", "2", "--end-back-seconds", "0"},
       "/read?seconds=2&end_back_seconds=0&format=wav"},
      // By clock: RFC 3339 with Z or an offset, or Unix seconds.
      {{"--from", "2026-12-15T10:41:05Z"}, "/read?from=2026-12-15T10:41:05Z&format=wav"},
      {{"--to", "1797331325.5", "--from", "2026-12-15t11:41:05.125+01:00"},
       "/read?from=2026-12-15t11:41:05.125%2B01:00&to=1797331325.5&format=wav"},
      {{"--from", "2026-12-15T10:41:05-00:30", "--to", "2026-12-15T11:11:05Z"},
       "/read?from=2026-12-15T10:41:05-00:30&to=2026-12-15T11:11:05Z&format=wav"},
      {{"--from", "1797331265", "--to", "1797331265"},
       "/read?from=1797331265&to=1797331265&format=wav"},
      // By position: up to the head, or a count, or a duration.
      {{"--start", "96000"}, "/read?start=96000&format=wav"},
      {{"--count-samples", "4800", "--start", "0", "--format", "raw"},
       "/read?start=0&count_samples=4800&format=raw"},
      {{"--start", "96000", "--seconds", "0.1"}, "/read?start=96000&seconds=0.1&format=wav"},
      {{"--start", "96000", "--format", "flac"}, "/read?start=96000&format=flac"},
      {{"--start", "18446744073709551615", "--count-samples", "18446744073709551615"},
       "/read?start=18446744073709551615&count_samples=18446744073709551615&format=wav"},
  });
  // The base URL loses its trailing slashes in every form.
  EXPECT_EQ(outcome({"--server", "http://h:1/x//", "--start", "7"}),
            "http://h:1/x/read?start=7&format=wav");
}

TEST(ReadForms, MixturesAreRefusedNamingBothOptionsInTheOrderTyped) {
  auto mixed = [](const std::string& first, const std::string& second) {
    return "usage: the argument '" + first + "' cannot be used with '" + second + "'";
  };
  const std::string start = "--start <START>";
  const std::string count = "--count-samples <COUNT_SAMPLES>";
  const std::string end_back = "--end-back-samples <END_BACK_SAMPLES>";
  const std::string seconds = "--seconds <SECONDS>";
  const std::string end_back_seconds = "--end-back-seconds <END_BACK_SECONDS>";
  const std::string from = "--from <FROM>";
  const std::string to = "--to <TO>";
  const std::string t = "2026-12-15T10:41:05Z";
  expect_outcomes({
      // The original form with any key of another.
      {{"--start", "0", "--end-back-samples", "5"}, mixed(start, end_back)},
      {{"--end-back-samples", "5", "--seconds", "1"}, mixed(end_back, seconds)},
      {{"--end-back-samples", "5", "--end-back-seconds", "1", "--seconds", "1"},
       mixed(end_back, end_back_seconds)},
      {{"--end-back-samples", "0", "--from", t}, mixed(end_back, from)},
      {{"--count-samples", "5", "--seconds", "1"}, mixed(count, seconds)},
      {{"--count-samples", "5", "--from", t}, mixed(count, from)},
      {{"--to", t, "--count-samples", "5", "--from", t}, mixed(to, count)},
      {{"--count-samples", "5", "--end-back-seconds", "1", "--seconds", "1"},
       mixed(count, end_back_seconds)},
      // By position: one length only, and nothing counted back from the head.
      {{"--start", "0", "--count-samples", "4", "--seconds", "1"}, mixed(count, seconds)},
      {{"--start", "0", "--seconds", "1", "--end-back-seconds", "1"},
       mixed(start, end_back_seconds)},
      {{"--from", t, "--start", "0"}, mixed(from, start)},
      {{"--start", "0", "--to", t, "--from", t}, mixed(start, to)},
      // By duration and by clock.
      {{"--seconds", "1", "--from", t}, mixed(seconds, from)},
      {{"--to", t, "--from", t, "--seconds", "1"}, mixed(to, seconds)},
      {{"--end-back-seconds", "1", "--seconds", "1", "--to", t, "--from", t},
       mixed(end_back_seconds, to)},
  });
}

TEST(ReadForms, AFormMissingItsLengthOrItsStartIsRefused) {
  const std::string missing = "usage: the following required arguments were not provided:\n  ";
  expect_outcomes({
      {{}, missing + "--count-samples <COUNT_SAMPLES>"},
      {{"--end-back-samples", "5", "--format", "raw"}, missing + "--count-samples <COUNT_SAMPLES>"},
      {{"--end-back-seconds", "1"}, missing + "--seconds <SECONDS>"},
      {{"--to", "1797331265"}, missing + "--from <FROM>"},
  });
}

TEST(ReadForms, BadNumbersAndTimesAreRefusedBeforeAnyRequest) {
  auto bad = [](const std::string& value, const std::string& option, const std::string& why) {
    return "usage: invalid value '" + value + "' for '" + option + "': " + why;
  };
  const std::string seconds = "--seconds <SECONDS>";
  const std::string back = "--end-back-seconds <END_BACK_SECONDS>";
  const std::string from = "--from <FROM>";
  const std::string to = "--to <TO>";
  const std::string start = "--start <START>";
  const std::string decimal = "invalid decimal number";
  const std::string time = "not an RFC 3339 time or Unix seconds";
  expect_outcomes({
      {{"--seconds", "abc"}, bad("abc", seconds, decimal)},
      {{"--seconds", "-1"}, bad("-1", seconds, decimal)},
      {{"--seconds=", "--start", "0"}, bad("", seconds, decimal)},
      {{"--seconds", "1e3"}, bad("1e3", seconds, decimal)},
      {{"--seconds", "1.2.3"}, bad("1.2.3", seconds, decimal)},
      {{"--seconds", "inf"}, bad("inf", seconds, decimal)},
      {{"--seconds", "."}, bad(".", seconds, decimal)},
      {{"--seconds", "1,5"}, bad("1,5", seconds, decimal)},
      {{"--seconds", "18446744073709551616"},
       bad("18446744073709551616", seconds, "number too large")},
      {{"--seconds", "1", "--end-back-seconds", " 1"}, bad(" 1", back, decimal)},
      {{"--from", "yesterday"}, bad("yesterday", from, time)},
      {{"--from", "2026-12-15T10:41:05"}, bad("2026-12-15T10:41:05", from, time)},  // no zone
      {{"--from", "2026-02-29T00:00:00Z"}, bad("2026-02-29T00:00:00Z", from, time)},
      {{"--from", "2026-12-15 10:41:05Z"}, bad("2026-12-15 10:41:05Z", from, time)},
      {{"--from", "-5"}, bad("-5", from, time)},
      {{"--from", "1", "--to", "1797331265.x"}, bad("1797331265.x", to, time)},
      {{"--from", "99999999999999999999"}, bad("99999999999999999999", from, "time out of range")},
      {{"--start", "-1"}, bad("-1", start, "invalid digit found in string")},
      {{"--start", "0x10"}, bad("0x10", start, "invalid digit found in string")},
      {{"--start="}, bad("", start, "cannot parse integer from empty string")},
      {{"--start", "18446744073709551616"},
       bad("18446744073709551616", start, "number too large to fit in target type")},
      // Values that read well but name no window.
      {{"--seconds", "0"}, "check: --seconds must be greater than zero"},
      {{"--start", "5", "--seconds", "0.000"}, "check: --seconds must be greater than zero"},
      {{"--start", "5", "--count-samples", "0"},
       "check: --count-samples must be greater than zero"},
      {{"--count-samples", "0"}, "check: --count-samples must be greater than zero"},
      {{"--from", "1797331265", "--to", "1797331264.999"},
       "check: --to must not be earlier than --from"},
      // Instants are compared, not texts: 10:00+01:00 is 09:00Z.
      {{"--from", "2026-12-15T10:00:00Z", "--to", "2026-12-15T10:30:00+01:00"},
       "check: --to must not be earlier than --from"},
      {{"--from", "2026-12-15T10:00:00+01:00", "--to", "2026-12-15T09:30:00Z"},
       "/read?from=2026-12-15T10:00:00%2B01:00&to=2026-12-15T09:30:00Z&format=wav"},
  });
}

// A refused form never reaches the service, nor the output file.
TEST(ReadForms, ChecksComeBeforeAnyRequest) {
  TempDir dir;
  ScriptedServer server(testing::http_reply("200 OK", "x"));
  const std::string out = dir / "keep.wav";
  write_file(out, "precious");
  ReadArgs zero{.server = server.base_url(), .seconds = "0", .output = out};
  ReadArgs backwards{
      .server = server.base_url(), .from = "1797331265", .to = "1797331200", .output = out};
  for (const ReadArgs& a : {zero, backwards}) {
    Result<uint64_t> r = save_window(a);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().causes().empty());
  }
  EXPECT_TRUE(server.request_lines().empty());
  EXPECT_EQ(read_file(out), "precious");
}

// A window named by time or position has no length known beforehand: the
// answer's Auralith-Samples says how many samples it holds, and the body
// must be exactly that window in the asked encoding, or nothing is saved.
std::string window_reply(const std::string& fields, const std::string& body,
                         const std::string& type = "audio/wav") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ReadForms, TheAnswerStatesTheLengthOfAWindowByTimeOrPosition) {
  TempDir dir;
  const std::string out = dir / "slice.wav";
  // A 16-bit mono ring: 5 samples are 44 + 10 bytes as WAV, 10 bytes raw.
  const std::string wav(54, 'w');
  const std::string raw(10, 'r');
  {
    ScriptedServer server(service_script(
        {.bytes = window_reply("Auralith-Start: 480000\r\nAuralith-Samples: 5\r\n", wav)}));
    ReadArgs a{.server = server.base_url(), .start = 480000, .output = out};
    Result<uint64_t> saved = save_window(a);
    ASSERT_TRUE(saved.ok()) << saved.error().report();
    EXPECT_EQ(*saved, 54u);
    EXPECT_EQ(read_file(out), wav);
    EXPECT_THAT(server.request_lines(),
                ElementsAre("GET /status HTTP/1.1", "GET /read?start=480000&format=wav HTTP/1.1"));
  }
  {
    ScriptedServer server(service_script(
        {.bytes = window_reply("auralith-samples: 5\r\n", raw, "application/octet-stream")}));
    ReadArgs a{.server = server.base_url(),
               .seconds = "0.0001",
               .format = SliceFormat::Raw,
               .output = out};
    Result<uint64_t> saved = save_window(a);
    ASSERT_TRUE(saved.ok()) << saved.error().report();
    EXPECT_EQ(read_file(out), raw);
  }

  struct Case {
    std::string name;
    std::string reply;
    std::string cause;
  } cases[] = {
      {"no field", window_reply("", wav), "no Auralith-Samples field"},
      {"not a count", window_reply("Auralith-Samples: five\r\n", wav),
       "Auralith-Samples `five` is not a count"},
      {"negative", window_reply("Auralith-Samples: -5\r\n", wav),
       "Auralith-Samples `-5` is not a count"},
      {"more than stated", window_reply("Auralith-Samples: 4\r\n", wav),
       "body of 54 bytes announced, expected 52"},
      {"fewer than stated",
       "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nAuralith-Samples: 6\r\nConnection: "
       "close\r\n\r\n" +
           wav,
       "body of 54 bytes, expected 56"},
  };
  for (const Case& c : cases) {
    write_file(out, "precious");
    ScriptedServer server(service_script({.bytes = c.reply}));
    ReadArgs a{.server = server.base_url(), .from = "1797331265", .output = out};
    Result<uint64_t> r = save_window(a);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "recorder service returned an unexpected answer") << c.name;
    EXPECT_THAT(r.error().causes(), ::testing::Contains(HasSubstr(c.cause))) << c.name << "\n"
                                                                             << r.error().report();
    EXPECT_EQ(read_file(out), "precious") << c.name;
  }
  EXPECT_THAT(dir.entries(), ElementsAre("slice.wav"));
}

}  // namespace
}  // namespace auralith
