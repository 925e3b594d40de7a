// serve's configuration file through the built program: refusals on
// standard error before anything starts, `config check` and `config show`,
// the reference file the build writes, and a headless service started from
// a file that a client then reads a window from.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "support/free_port.h"
#include "support/read_file.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace auralith {
namespace {

using testing::read_file;
using testing::run_program;
using testing::RunResult;
using testing::write_file;

// Adds nothing to the scratch directory fixture; TEST_F takes the suite's name from the class, so
// the suite needs a class of its own.
class ConfigProgram : public testing::ScratchDirTest {};

TEST_F(ConfigProgram, FaultyFilesAreRefusedWithTheirLineBeforeAnythingStarts) {
  struct Case {
    std::string text;
    std::string sentence;
  } cases[] = {
      {"listen = 127.0.0.1:1\nlisen = x\n",
       "2: unknown option 'lisen'; the names are the long options of `auralith serve` without the "
       "dashes"},
      {"ring-minutes = \x1b[31mred\n",
       "1: invalid value '\\x1b[31mred' for 'ring-minutes': invalid float literal"},
      {"notify-url = http://a/\nnotify-url = http://b/\nlisten = a:1\nlisten = b:2\n",
       "4: 'listen' is already set on line 3; it takes one value"},
      {"headless\n",
       "1: expected 'name = value', a comment starting with '#' or a blank line, found "
       "'headless'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path("bad.conf"), c.text);
    // The service and the check must refuse a file with the same text and status, so a file can be
    // tested before it is used.
    for (const char* command : {"serve", "check"}) {
      std::vector<std::string> args =
          std::string(command) == "serve"
              ? std::vector<std::string>{"serve", "--config", path("bad.conf")}
              : std::vector<std::string>{"config", "check", path("bad.conf")};
      // Runs in the scratch directory because the default output path is relative: a capture.wav
      // from a service that did start would land there, where the test looks for it afterwards.
      RunResult r = run_program({.args = args, .cwd = dir_.string()});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: " + path("bad.conf") + ":" + c.sentence + "\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path("capture.wav")));

  RunResult missing = run_program({.args = {"serve", "--config", path("none.conf")}});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "error: cannot read configuration file '" + path("none.conf") +
                             "': No such file or directory\n");
}

TEST_F(ConfigProgram, ShowSaysWhereEachSettingComesFrom) {
  write_file(path("a.conf"), "# mine\nlisten = 127.0.0.1:9\nheadless = true\nring-minutes = 2\n");
  RunResult r =
      run_program({.args = {"config", "show", "--config", path("a.conf"), "--ring-minutes", "3"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Cuts the report where run-seconds begins and compares the lines before it exactly. An option
  // without a value is printed as a comment, hence the '#' in the search.
  EXPECT_EQ(r.out.substr(0, r.out.find("# run-seconds")), "listen = 127.0.0.1:9  # from " +
                                                              path("a.conf") +
                                                              ":2\n"
                                                              "output = capture.wav  # default\n"
                                                              "ring-minutes = 3  # command line\n");
  EXPECT_NE(r.out.find("\nheadless = true  # from " + path("a.conf") + ":3\n"), std::string::npos);

  // The same options typed give the same values, only from elsewhere.
  auto values = [](std::string report) {
    // Drops the remark at the end of a line, so "ring-minutes = 3  # command line" becomes
    // "ring-minutes = 3". The pattern stops before the newline, which keeps the lines apart.
    return std::regex_replace(report, std::regex("  # [^\n]*"), "");
  };
  RunResult typed = run_program(
      {.args = {"config", "show", "--listen", "127.0.0.1:9", "--headless", "--ring-minutes", "3"}});
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(values(typed.out), values(r.out));
  // The raw reports must differ, which shows that the sources really were printed and that the
  // comparison above did not pass for lack of them.
  EXPECT_NE(typed.out, r.out);

  RunResult check = run_program({.args = {"config", "check", path("a.conf")}});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, path("a.conf") + ": valid\n");
}

TEST_F(ConfigProgram, TheReferenceFileChecksAsWrittenAndWithItsDefaultsUncommented) {
  const std::string reference = read_file(AURALITH_CONFIG_REFERENCE);
  // Guards the rest of the test: the substitution below relies on defaults being written as '#'
  // directly followed by the name.
  ASSERT_NE(reference.find("\n#listen = 127.0.0.1:7345\n"), std::string::npos);
  RunResult as_written = run_program({.args = {"config", "check", AURALITH_CONFIG_REFERENCE}});
  EXPECT_EQ(as_written.status, 0) << as_written.err;

  // Uncomments lines whose '#' is directly followed by a lowercase letter, putting the letter back
  // through $1. A comment with a space after the '#' stays one.
  write_file(path("open.conf"), std::regex_replace(reference, std::regex("\n#([a-z])"), "\n$1"));
  RunResult open = run_program({.args = {"config", "show", path("open.conf")}});
  EXPECT_EQ(open.status, 0) << open.err;
  EXPECT_NE(open.out.find("listen = 127.0.0.1:7345  # from " + path("open.conf")),
            std::string::npos);
  EXPECT_NE(open.out.find("\nheadless = false  # from " + path("open.conf")), std::string::npos);
  // The broker options need --mqtt, so an active mqtt-interval without it would be refused. It
  // must therefore still come from the default after the uncommenting.
  EXPECT_NE(open.out.find("\nmqtt-interval = 10  # default\n"), std::string::npos);
}

TEST_F(ConfigProgram, HelpAndManualShowTheCommand) {
  RunResult help = run_program({.args = {"help", "config"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: auralith config [OPTIONS] <ACTION> [FILE]"), std::string::npos);
  EXPECT_NE(help.out.find("--config <FILE>"), std::string::npos);
  RunResult serve = run_program({.args = {"help", "serve"}});
  EXPECT_NE(serve.out.find("--config <FILE>"), std::string::npos);
}

// A service started from a file alone behaves as the same options typed:
// headless, on the file's port, and a client reads a window from it.
TEST_F(ConfigProgram, AServiceStartedFromAFileServesAWindow) {
  // An empty ALSA configuration leaves no default device, so the service records silence whatever
  // hardware the host has.
  write_file(path("asound.conf"), "");
  const std::string server = "http://127.0.0.1:" + std::to_string(testing::free_port());
  write_file(path("auralith.conf"), "listen = " + server.substr(7) +
                                        "\n"
                                        "headless = true\n"
                                        "ring-minutes = 0.1\n"
                                        "fallback-sample-rate = 8000\n"
                                        "output = " +
                                        path("out.wav") + "\n");
  // HOME points into the scratch directory so that a user's own .asoundrc is not picked up.
  const std::vector<std::string> env = {"ALSA_CONFIG_PATH=" + path("asound.conf"),
                                        "HOME=" + dir_.string()};
  pid_t pid = testing::start_program({.args = {"serve", "--config", path("auralith.conf")},
                                      .env = env,
                                      .cwd = dir_.string(),
                                      .err_file = path("serve.err"),
                                      .new_session = true});
  // Must stop the test here: passing 0 or -1 to kill below would signal a whole group of processes
  // instead of the service.
  ASSERT_GT(pid, 0);

  // Waits until the service answers with at least a window's samples.
  std::vector<std::string> client_env = env;
  // The client finds the service through this variable, as the read command below gives no
  // --server.
  client_env.push_back("AURALITH_SERVER=" + server);
  RunResult read;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Early tries may fail because the service is not listening yet or has not recorded 800 samples,
  // which take 0.1 seconds. The steady clock keeps the deadline independent of changes to the
  // system time.
  do {
    read = run_program(
        {.args = {"read", "--count-samples", "800", "-o", path("w.wav")}, .env = client_env});
    if (read.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  // EXPECT and not ASSERT, so that the service is still stopped below when no read succeeded.
  EXPECT_EQ(read.status, 0) << read.err;
  // 800 samples of 16 bits are 1600 bytes, and the WAV header adds 44.
  EXPECT_EQ(read.out, "saved 1644 bytes to " + path("w.wav") + "\n");

  ::kill(pid, SIGTERM);
  int status = 0;
  // Waiting for the process ensures it has finished before its output is looked for, and leaves no
  // zombie behind.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // SIGTERM has to lead to an orderly exit with status 0; a process killed by the signal would
  // fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(path("serve.err"));
  EXPECT_TRUE(std::filesystem::exists(path("out.wav")));
  EXPECT_NE(read_file(path("serve.err")).find("recording: "), std::string::npos);
}

}  // namespace
}  // namespace auralith
