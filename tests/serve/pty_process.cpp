/*
 * Runs a program on a pseudo terminal, types into it and collects what it prints, with stderr on a
 * separate pipe. The constructor forks and starts the child; the wait functions then alternate
 * between pump, which moves ready output into the buffers, and reap, which notes the exit. Output
 * is read only while one of them runs. A descriptor of -1 means closed, and exit_ is set once the
 * child has been collected. render_alternate_screen replays the raw bytes to find out what a user
 * would see.
 */
#include "serve/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace auralith::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pty harness: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// The pointers refer into `items`, which must stay alive and unchanged while they are used. execve
// needs the null pointer at the end.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Returns false only when the descriptor is finished; it is then closed and set to -1 in the
// caller's member. An interrupted or empty read counts as still open.
bool read_some(int& fd, std::string& into) {
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  // End of file, or EIO once the slave side has been closed by everyone.
  ::close(fd);
  fd = -1;
  return false;
}

}  // namespace

PtyProcess::PtyProcess(const PtyOptions& options) : rows_(options.rows), cols_(options.cols) {
  int err_pipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of the new program. The copy dup2 makes for
  // stderr does not inherit the flag and stays open.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) die("pipe2");

  // Prepared before the fork: the child may only make async-signal-safe calls.
  std::vector<char*> argv = c_strings(options.args);
  std::vector<char*> envp = c_strings(options.env);
  struct winsize size = {};
  size.ws_row = options.rows;
  size.ws_col = options.cols;

  int out_slave = -1;
  if (options.output_on_second_terminal) {
    if (::openpty(&out_master_, &out_slave, nullptr, nullptr, &size) != 0) die("openpty");
    ::fcntl(out_master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(out_slave, F_SETFD, FD_CLOEXEC);
  }

  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) die("forkpty");
  if (pid_ == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Only stdout moves to the second terminal; stdin and the controlling terminal remain the
    // first one.
    if (out_slave >= 0) ::dup2(out_slave, STDOUT_FILENO);
    // The test program may block signals; the child starts with a clean slate.
    sigset_t none;
    // A blocked signal mask and ignored signals both survive execve, so they are reset before it.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // Exit code 126 reports a failed change of folder and 127 a failed execve, since the child has
    // no other way to tell the parent.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  // The parent's copies of the write ends have to go: while it held one, the matching read end
  // would never report its end.
  if (out_slave >= 0) {
    ::close(out_slave);
    ::fcntl(out_master_, F_SETFL, ::fcntl(out_master_, F_GETFL) | O_NONBLOCK);
  }
  err_ = err_pipe[0];
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyProcess::~PtyProcess() {
  if (!exit_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Blocking is fine here, because SIGKILL cannot be caught or ignored; it also leaves no zombie
    // behind.
    reap(true);
  }
  if (master_ >= 0) ::close(master_);
  if (out_master_ >= 0) ::close(out_master_);
  if (err_ >= 0) ::close(err_);
}

// Closing the master hangs up the child's controlling terminal, for which the kernel sends SIGHUP.
// Afterwards send writes nothing and pump skips this terminal.
void PtyProcess::hang_up() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void PtyProcess::hang_up_output() {
  if (out_master_ >= 0) ::close(out_master_);
  out_master_ = -1;
}

void PtyProcess::pump(std::chrono::milliseconds wait) {
  struct pollfd fds[3];
  nfds_t n = 0;
  if (master_ >= 0) fds[n++] = {master_, POLLIN, 0};
  if (out_master_ >= 0) fds[n++] = {out_master_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
  // With nothing left to poll it still sleeps, so the loops that call it do not spin.
  if (n == 0) {
    ::usleep(static_cast<useconds_t>(wait.count()) * 1000);
    return;
  }
  int ready = ::poll(fds, n, static_cast<int>(wait.count()));
  if (ready <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    // Any event counts, a hang-up included: the read then meets the end of the stream and closes
    // the descriptor.
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == master_) {
      read_some(master_, screen_);
    } else if (fds[i].fd == out_master_) {
      read_some(out_master_, screen_);
    } else {
      read_some(err_, stderr_);
    }
  }
}

bool PtyProcess::wait_for_screen(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (screen_text().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    // Gives up early once the child has been collected and its terminal is closed, as no more text
    // can come from there.
    if (master_ < 0 && exit_) return false;
    pump(std::chrono::milliseconds(20));
    if (!exit_) reap(false);
  }
}

// Searches the bytes as received, so unlike wait_for_screen it can find escape sequences and text
// that was later overwritten.
bool PtyProcess::wait_for_raw(std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (screen_.find(bytes) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    if (master_ < 0 && exit_) return false;
    pump(std::chrono::milliseconds(20));
    if (!exit_) reap(false);
  }
}

bool PtyProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (stderr_.find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    if (err_ < 0 && exit_) return false;
    pump(std::chrono::milliseconds(20));
    if (!exit_) reap(false);
  }
}

void PtyProcess::send(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size() && master_ >= 0) {
    ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      // The master is non-blocking, so a full terminal buffer shows up as EAGAIN and the write is
      // tried again from the same offset.
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void PtyProcess::signal(int sig) {
  // Once the child has been collected its process id may belong to another process, so nothing is
  // sent.
  if (!exit_ && pid_ > 0) ::kill(pid_, sig);
}

// Returns true once the child has been collected and exit_ filled in. Callers test exit_ first,
// because a child can be collected only once.
bool PtyProcess::reap(bool block) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  ExitInfo info;
  if (WIFEXITED(status)) {
    info.exited = true;
    info.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signal = WTERMSIG(status);
  }
  exit_ = info;
  return true;
}

std::optional<ExitInfo> PtyProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!exit_) {
    if (Clock::now() >= deadline) return std::nullopt;
    pump(std::chrono::milliseconds(20));
    reap(false);
  }
  // Collect what is still buffered: both descriptors reach end of file once
  // the process and everything it started are gone.
  auto drain_deadline = Clock::now() + std::chrono::seconds(5);
  // The limit matters when a process the child started outlives it and keeps a descriptor open.
  while ((master_ >= 0 || out_master_ >= 0 || err_ >= 0) && Clock::now() < drain_deadline) {
    pump(std::chrono::milliseconds(20));
  }
  return exit_;
}

std::string PtyProcess::screen_text() const {
  return render_alternate_screen(screen_, rows_, cols_);
}

std::string render_alternate_screen(std::string_view s, unsigned rows, unsigned cols) {
  using Grid = std::vector<std::vector<std::string>>;
  auto blank = [&] { return Grid(rows, std::vector<std::string>(cols, " ")); };
  Grid alt = blank();
  Grid main_screen = blank();  // drawn on but not reported
  bool on_alt = false;
  unsigned row = 0;
  unsigned col = 0;
  auto grid = [&]() -> Grid& { return on_alt ? alt : main_screen; };
  auto clamp = [&] {
    row = std::min(row, rows - 1);
    // The column may equal `cols`, one past the last cell: characters written there are dropped
    // instead of wrapping to the next row.
    col = std::min(col, cols);
  };

  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      std::string params;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) params.push_back(s[j++]);
      // The stream was cut inside a sequence; the rest has not arrived, so rendering stops here.
      if (j >= s.size()) break;
      char final_byte = s[j];
      i = j + 1;
      bool private_mode = !params.empty() && params[0] == '?';
      if (private_mode) {
        if (params.substr(1) == "1049") {
          on_alt = final_byte == 'h';
          // Cleared on entry only. After the program leaves the alternate screen its last picture
          // remains, so it can still be checked after the exit.
          if (on_alt) alt = blank();
        }
        continue;
      }
      std::vector<unsigned> n;
      size_t k = 0;
      // "5;10" gives {5, 10} and an empty string gives {0}, so n[0] always exists.
      while (k <= params.size()) {
        size_t semi = params.find(';', k);
        if (semi == std::string::npos) semi = params.size();
        n.push_back(static_cast<unsigned>(std::atoi(params.substr(k, semi - k).c_str())));
        k = semi + 1;
      }
      auto arg = [&](size_t index, unsigned fallback) {
        return index < n.size() && n[index] != 0 ? n[index] : fallback;
      };
      switch (final_byte) {
        case 'H':
        case 'f':
          // Terminal positions count from 1 and the grid from 0: "5;10H" goes to row 4, column 9,
          // and a bare "H" to the top left.
          row = arg(0, 1) - 1;
          col = arg(1, 1) - 1;
          break;
        case 'A':
          row = row >= arg(0, 1) ? row - arg(0, 1) : 0;
          break;
        case 'B':
          row += arg(0, 1);
          break;
        case 'C':
          col += arg(0, 1);
          break;
        case 'D':
          col = col >= arg(0, 1) ? col - arg(0, 1) : 0;
          break;
        case 'G':
          col = arg(0, 1) - 1;
          break;
        case 'J':
          if (n[0] == 2 || n[0] == 3) grid() = blank();
          break;
        case 'K':
          for (unsigned x = col; x < cols && row < rows; ++x) grid()[row][x] = " ";
          break;
        default:
          break;  // colours and attributes
      }
      clamp();
      continue;
    }
    if (c == 0x1b) {  // other escapes: skip the next byte
      i += 2;
      continue;
    }
    if (c == '\r') {
      col = 0;
      ++i;
      continue;
    }
    // Moves down without returning to column 0. On the last row the cursor stays put, as scrolling
    // is not modelled.
    if (c == '\n') {
      ++row;
      clamp();
      ++i;
      continue;
    }
    if (c < 0x20) {
      ++i;
      continue;
    }
    // The first byte gives the length of a UTF-8 character, and each character fills one cell
    // whatever its length: a three-byte box line still advances the column by 1.
    size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (col < cols) grid()[row][col] = std::string(s.substr(i, len));
    ++col;
    i += len;
  }

  std::string out;
  // Trailing blanks are cut and each row ends in a newline, so a search text matches only within a
  // single row unless it contains the newline itself.
  for (const auto& line : alt) {
    std::string text;
    for (const std::string& cell : line) text += cell;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace auralith::testing
