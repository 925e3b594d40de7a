// The runner itself, on small system programs whose behaviour is known, so a
// fault here shows up as one plain failure rather than as odd results across
// the suites that use it.

#include "support/run_program.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace auralith::testing {
namespace {

RunOptions shell(const std::string& script) {
  RunOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

TEST(RunProgram, StreamsStatusAndSetup) {
  struct Case {
    const char* name;
    RunOptions options;
    std::string out;
    std::string err;
    int status;
    int signal;
  };
  RunOptions cat;
  cat.program = "/bin/cat";
  RunOptions fed = cat;
  fed.stdin_text = std::string("line\n\0tail", 10);
  RunOptions pwd;
  pwd.program = "/bin/pwd";
  pwd.cwd = "/";
  // Each writes to standard output, reports what the write returned and ends
  // with whether descriptor 1 exists at all.
  const char* probe = "trap '' PIPE; echo x 2>/dev/null; echo $? >&2; test -e /proc/$$/fd/1";
  RunOptions broken = shell(probe);
  broken.stdout_mode = StdoutMode::kBrokenPipe;
  RunOptions closed = shell(probe);
  closed.stdout_mode = StdoutMode::kClosed;
  const Case cases[] = {
      {"streams kept apart", shell("echo out; echo err >&2; exit 3"), "out\n", "err\n", 3, 0},
      {"ended by a signal", shell("kill -TERM $$"), "", "", -1, SIGTERM},
      {"standard input is /dev/null by default", cat, "", "", 0, 0},
      {"standard input text, NUL included", fed, std::string("line\n\0tail", 10), "", 0, 0},
      {"working directory", pwd, "/\n", "", 0, 0},
      {"broken pipe on standard output", broken, "", "1\n", 0, 0},
      {"closed standard output", closed, "", "1\n", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_program(c.options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
  }
}

// An extra variable replaces the inherited one of the same name instead of
// standing next to it, and the rest of the environment still comes through.
TEST(RunProgram, ExtraVariablesReplaceInheritedOnes) {
  ::setenv("AURALITH_RUNNER_OUTER", "kept", 1);
  ::setenv("AURALITH_RUNNER_VALUE", "outer", 1);
  RunOptions o;
  o.program = "/usr/bin/env";
  o.env = {"AURALITH_RUNNER_VALUE=inner", "AURALITH_RUNNER_NEW=new"};
  RunResult r = run_program(o);
  ::unsetenv("AURALITH_RUNNER_OUTER");
  ::unsetenv("AURALITH_RUNNER_VALUE");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nAURALITH_RUNNER_OUTER=kept\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nAURALITH_RUNNER_VALUE=inner\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("AURALITH_RUNNER_VALUE=outer"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nAURALITH_RUNNER_NEW=new\n"), std::string::npos) << r.out;
}

// Also when the program has let go of its output streams and only the wait
// for its end is left.
TEST(RunProgram, OverrunningTheTimeLimitKillsAndFails) {
  for (const char* script : {"exec sleep 30", "exec >&- 2>&- sleep 30"}) {
    SCOPED_TRACE(script);
    RunOptions o = shell(script);
    o.time_limit = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    RunResult r;
    EXPECT_NONFATAL_FAILURE(r = run_program(o), "still running after 300 ms");
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace auralith::testing
