#pragma once
// Starting the built program (or another one) the way a user's shell would,
// without a shell: no quoting to get wrong, and both streams kept apart.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace auralith::testing {

enum class StdoutMode {
  kCaptured,
  kBrokenPipe,  // a pipe whose reader is already gone: writes fail with EPIPE
  kClosed,      // no descriptor 1 at all: writes fail with EBADF
  kTerminal,    // a pseudo terminal, as in an interactive shell; what it shows is `out`
};

// Every member has an initialiser so that designated initialisers may name
// only the ones they need without -Wmissing-field-initializers.
struct RunOptions {
  std::vector<std::string> args{};  // after argv[0]
  // "NAME=value" entries set on top of the test's own environment, so the
  // sanitizer settings CTest hands down still reach the program.
  std::vector<std::string> env{};
  std::string cwd{};                        // empty: the test's own
  std::optional<std::string> stdin_text{};  // nothing: /dev/null
  StdoutMode stdout_mode = StdoutMode::kCaptured;
  // Past it the program is killed and the test fails.
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
  std::string program{};  // empty: the built auralith
  // start_program only: files that take the output streams (empty:
  // /dev/null), and whether the program starts a session of its own, with no
  // controlling terminal (as `setsid` does).
  std::string out_file{};
  std::string err_file{};
  bool new_session = false;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// Runs the program to its end, reading both output streams as they come so
// that neither pipe can fill up and stall it.
RunResult run_program(const RunOptions& options);

// Starts the program with its output streams going nowhere, or to the files
// named; the caller waits for it. `stdout_mode` and `time_limit` do not apply.
pid_t start_program(const RunOptions& options);

}  // namespace auralith::testing
