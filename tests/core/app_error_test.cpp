/*
 * Checks the exact text of an error report and the repair of ill-formed UTF-8. An AppError starts
 * from one message; context() puts a new message in front and turns the old one into the first
 * cause, and report() prints the message, the causes and then the hint. Except for one substring
 * search, reports are compared as whole strings, so a change in spacing, numbering or newlines
 * fails here.
 */
#include "core/app_error.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace auralith {
namespace {

TEST(AppErrorReport, MessageAlone) {
  EXPECT_EQ(AppError("--count-samples must be greater than zero").report(),
            "Error: --count-samples must be greater than zero\n");
}

TEST(AppErrorReport, OneCauseUsesFourSpaces) {
  AppError e = AppError("connection refused").context("failed to reach recorder service");
  EXPECT_EQ(e.report(),
            "Error: failed to reach recorder service\n\nCaused by:\n    connection refused\n");
}

TEST(AppErrorReport, ThreeCausesAreNumbered) {
  // The causes run from the newest context to the oldest: c over {x, y} becomes b over {c, x, y},
  // then a over {b, c, x, y}.
  AppError e = AppError("c", {"x", "y"}).context("b").context("a");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"b", "c", "x", "y"}));
  AppError three("top", {"one", "two", "three"});
  EXPECT_EQ(three.report(), "Error: top\n\nCaused by:\n    0: one\n    1: two\n    2: three\n");
}

TEST(AppErrorReport, IndexRightAlignedInFiveColumns) {
  // Eleven causes are the fewest that reach a two-digit index. Index 9 gets four spaces and 10
  // gets three, so the text after the colon stays aligned.
  std::vector<std::string> causes(11, "c");
  std::string report = AppError("m", causes).report();
  EXPECT_NE(report.find("\n    9: c\n   10: c\n"), std::string::npos);
}

TEST(AppErrorReport, MultiLineCausesAreIndented) {
  // Later lines of a cause start under its text: seven spaces when numbered (five for the index,
  // two for the colon and space), four when a sole cause has no number.
  EXPECT_EQ(AppError("m", {"first\nsecond", "x"}).report(),
            "Error: m\n\nCaused by:\n    0: first\n       second\n    1: x\n");
  EXPECT_EQ(AppError("m", {"first\nsecond"}).report(),
            "Error: m\n\nCaused by:\n    first\n    second\n");
}

TEST(AppErrorReport, OsErrorText) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

// The hint comes last, after an empty line, with or without causes, and
// survives the context put in front of it.
TEST(AppErrorReport, HintEndsTheReport) {
  AppError bare("failed to enable raw mode");
  bare.set_hint("(no terminal: run `auralith serve --headless`)");
  EXPECT_EQ(bare.report(),
            "Error: failed to enable raw mode\n\n(no terminal: run `auralith serve --headless`)\n");
  AppError inner("Connection refused (os error 111)");
  inner.set_hint("hint: start it");
  AppError wrapped =
      inner.context("error sending request").context("failed to reach recorder service");
  EXPECT_EQ(wrapped.report(),
            "Error: failed to reach recorder service\n\nCaused by:\n"
            "    0: error sending request\n    1: Connection refused (os error 111)\n\n"
            "hint: start it\n");
  EXPECT_EQ(inner.context("x").hint(), "hint: start it");  // the copying form too
  // The same failure, whatever the advice.
  EXPECT_EQ(wrapped, AppError("failed to reach recorder service",
                              {"error sending request", "Connection refused (os error 111)"}));
}

TEST(LossyUtf8, ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain.wav", "plain.wav"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    // Text is valid exactly when the repair leaves it unchanged, so one table serves both
    // functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace auralith
