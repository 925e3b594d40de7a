// The terminal guard on a real pseudo terminal: the bytes written when it is
// entered and restored, and the terminal's mode before and after.

#include "dashboard/tui_terminal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace auralith {
namespace {

bool raw_mode_on(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

// Runs in the child, whose standard streams are the pseudo terminal. Markers
// between the steps let the parent check what each step wrote; the exit
// status tells whether raw mode was on and off when it should be.
[[noreturn]] void child() {
  auto marker = [](const char* text) { (void)!write(STDOUT_FILENO, text, strlen(text)); };
  if (raw_mode_on(STDIN_FILENO)) _exit(10);
  marker("<enter>");
  {
    auto terminal = TuiTerminal::enter();
    if (!terminal.ok()) _exit(11);
    if (!raw_mode_on(STDIN_FILENO)) _exit(12);
    marker("<draw>");
    Status drawn = terminal->draw([](tui::Frame& f) { f.buffer().set_string(0, 0, "hi", {}, 2); });
    if (!drawn.ok()) _exit(13);
    marker("<restore>");
    terminal->restore();
    if (raw_mode_on(STDIN_FILENO)) _exit(14);
    marker("<again>");
  }  // the destructor must not restore a second time
  marker("<end>");
  _exit(0);
}

TEST(TuiTerminalPty, EnterAndRestoreSequences) {
  int master = -1;
  winsize ws{};
  ws.ws_col = 20;
  ws.ws_row = 5;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) child();

  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{master, POLLIN, 0};
    int ready = poll(&p, 1, 30'000);
    if (ready <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed its side
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "raw-mode check failed in the child; output: " << out;

  auto between = [&](const std::string& a, const std::string& b) {
    size_t from = out.find(a);
    size_t to = out.find(b);
    EXPECT_NE(from, std::string::npos) << a;
    EXPECT_NE(to, std::string::npos) << b;
    if (from == std::string::npos || to == std::string::npos) return std::string();
    return out.substr(from + a.size(), to - from - a.size());
  };
  EXPECT_EQ(between("<enter>", "<draw>"), "\x1b[?1049h\x1b[?25l");
  EXPECT_EQ(between("<draw>", "<restore>"), "\x1b[0m\x1b[2J\x1b[1;1Hhi");
  EXPECT_EQ(between("<restore>", "<again>"), "\x1b[?25h\x1b[?1049l");
  EXPECT_EQ(between("<again>", "<end>"), "");
}

// Entering fails cleanly when standard input is no terminal, or when the
// output's size cannot be read; in the second case raw mode and the
// alternate screen are undone before the failure is returned.
TEST(TuiTerminalPty, EnterFailures) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Case 1: /dev/null as input. Case 2: the terminal as input, a pipe as output.
    FILE* null = fopen("/dev/null", "r");
    dup2(fileno(null), STDIN_FILENO);
    dup2(pipe_fds[1], STDOUT_FILENO);
    auto first = TuiTerminal::enter();
    if (first.ok() || first.error().message() != "failed to enable raw mode" ||
        first.error().causes() !=
            std::vector<std::string>{"Inappropriate ioctl for device (os error 25)"}) {
      _exit(20);
    }
    dup2(slave, STDIN_FILENO);
    auto second = TuiTerminal::enter();
    if (second.ok() || second.error().message() != "failed to initialize terminal") _exit(21);
    if (raw_mode_on(STDIN_FILENO)) _exit(22);
    _exit(0);
  }
  close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  close(master);
  close(slave);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "\x1b[?1049h\x1b[?1049l");
}

}  // namespace
}  // namespace auralith
