#include "serve/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace auralith::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pty harness: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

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

PtyProcess::PtyProcess(const PtyOptions& options) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) die("pipe2");

  // Prepared before the fork: the child may only make async-signal-safe calls.
  std::vector<char*> argv = c_strings(options.args);
  std::vector<char*> envp = c_strings(options.env);
  struct winsize size = {};
  size.ws_row = options.rows;
  size.ws_col = options.cols;

  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) die("forkpty");
  if (pid_ == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The test program may block signals; the child starts with a clean slate.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  err_ = err_pipe[0];
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyProcess::~PtyProcess() {
  if (!exit_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (master_ >= 0) ::close(master_);
  if (err_ >= 0) ::close(err_);
}

void PtyProcess::pump(std::chrono::milliseconds wait) {
  struct pollfd fds[2];
  nfds_t n = 0;
  if (master_ >= 0) fds[n++] = {master_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
  if (n == 0) {
    ::usleep(static_cast<useconds_t>(wait.count()) * 1000);
    return;
  }
  int ready = ::poll(fds, n, static_cast<int>(wait.count()));
  if (ready <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == master_) {
      read_some(master_, screen_);
    } else {
      read_some(err_, stderr_);
    }
  }
}

bool PtyProcess::wait_for_screen(std::string_view text, std::chrono::milliseconds timeout,
                                 bool plain) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string haystack = plain ? plain_screen() : screen_;
    if (haystack.find(text) != std::string::npos) return true;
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
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void PtyProcess::signal(int sig) {
  if (!exit_ && pid_ > 0) ::kill(pid_, sig);
}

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
  while ((master_ >= 0 || err_ >= 0) && Clock::now() < drain_deadline) {
    pump(std::chrono::milliseconds(20));
  }
  return exit_;
}

std::string PtyProcess::plain_screen() const { return strip_control_sequences(screen_); }

std::string strip_control_sequences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\x1b') {
      if (c != '\r') out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;
    char kind = s[i + 1];
    if (kind == '[') {  // CSI: parameters, then one final byte in 0x40..0x7e
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
      ++i;
    } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
      i += 2;
      while (i < s.size() && s[i] != '\a' && !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
      i += (i < s.size() && s[i] == '\a') ? 1 : 2;
    } else {
      i += 2;
    }
  }
  return out;
}

}  // namespace auralith::testing
