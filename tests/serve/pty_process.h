#pragma once
// Runs a program on a real pseudo terminal, the way a user runs it: the test
// reads what it draws, types keys, sends signals and waits for its end.
// Standard error goes to a pipe of its own so messages can be told apart
// from the screen.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auralith::testing {

struct PtyOptions {
  std::vector<std::string> args;  // args[0] is the program's path
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string cwd;
  unsigned short rows = 30;
  unsigned short cols = 100;
  // Standard output on a second terminal of its own (read like the first),
  // so a test can take the output away while the input terminal stays.
  bool output_on_second_terminal = false;
};

// Enough of a terminal to read a full-screen program's picture: cursor
// addressing and moves, erasing, the alternate screen, UTF-8 text one cell
// per character. Colours and other attributes are ignored.
std::string render_alternate_screen(std::string_view bytes, unsigned rows, unsigned cols);

// How the process ended: exit code, or the signal that killed it.
struct ExitInfo {
  bool exited = false;
  int code = -1;
  int signal = 0;
};

class PtyProcess {
 public:
  // Aborts the test program when the pty or the process cannot be made.
  explicit PtyProcess(const PtyOptions& options);
  ~PtyProcess();  // kills the process if it still runs, and reaps it
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Reads output until the dashboard's screen (see screen_text) shows `text`
  // on one line, or the time runs out.
  bool wait_for_screen(std::string_view text, std::chrono::milliseconds timeout);
  // Reads output until the bytes written so far contain `bytes`.
  bool wait_for_raw(std::string_view bytes, std::chrono::milliseconds timeout);
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout);

  void send(std::string_view bytes);
  void signal(int sig);
  // Closes the terminal's master side, as closing a terminal window does: the
  // kernel hangs the terminal up and sends SIGHUP. Nothing more is read.
  void hang_up();
  // The same for the second terminal (see PtyOptions).
  void hang_up_output();

  // Waits for the end of the process, draining its output; nothing when the
  // time runs out.
  std::optional<ExitInfo> wait_exit(std::chrono::milliseconds timeout);

  const std::string& screen() const { return screen_; }  // every byte written to the pty
  // The alternate screen as a terminal would show it after the bytes so far
  // (the last picture drawn, when it has been left): one line per row.
  std::string screen_text() const;
  const std::string& stderr_text() const { return stderr_; }
  pid_t pid() const { return pid_; }

 private:
  // One round of reading whatever is available, waiting at most `wait`.
  void pump(std::chrono::milliseconds wait);
  bool reap(bool block);

  unsigned rows_;
  unsigned cols_;
  pid_t pid_ = -1;
  int master_ = -1;
  int out_master_ = -1;  // the second terminal, when there is one
  int err_ = -1;
  std::string screen_;
  std::string stderr_;
  std::optional<ExitInfo> exit_;
};

}  // namespace auralith::testing
