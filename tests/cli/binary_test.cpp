// Runs the built program as a user would, checking both streams and the exit
// status of help, version and usage errors.

#include <gtest/gtest.h>

#include <string>

#include "cli/cli.h"
#include "support/run_program.h"

namespace auralith {
namespace {

using testing::run_program;
using testing::RunResult;

// The expected page comes from calling the parser directly at 100 columns, so comparing it with
// the program's output also checks that the program lays out its help for that width when run this
// way.
std::string top_page() {
  return std::get<CliExit>(parse_command_line({"auralith", "--help"}, 100)).out;
}

TEST(ProgramCommandLine, HelpOnStandardOutputWithStatusZero) {
  RunResult r = run_program({.args = {"--help"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, top_page());
  EXPECT_EQ(r.err, "");
}

TEST(ProgramCommandLine, VersionOnStandardOutputWithStatusZero) {
  RunResult r = run_program({.args = {"--version"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "auralith 0.1.0\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProgramCommandLine, NoArgumentsPrintHelpOnStandardErrorWithStatusTwo) {
  // An empty list still leaves the program its own name, so this is a bare `auralith`. The page is
  // the one --help prints, but on the other stream and with a failing status.
  RunResult r = run_program({.args = {}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, top_page());
}

TEST(ProgramCommandLine, UsageErrorOnStandardErrorWithStatusTwo) {
  // The value reaches the number parser, which refuses the minus sign.
  RunResult r = run_program({.args = {"read", "--count-samples=-5"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "error: invalid value '-5' for '--count-samples <COUNT_SAMPLES>': invalid digit found in "
      "string\n"
      "\n"
      "Usage: auralith read [OPTIONS] --count-samples <COUNT_SAMPLES>\n"
      "\n"
      "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace auralith
