/*
 * Starts programs for tests in two ways that share spawn(), which sets up standard input, working
 * directory, arguments and environment. run_program() collects both output streams through poll,
 * then reaps the process, with one deadline over both stages. start_program() sends output to
 * files and returns the pid at once, leaving the caller to end and reap the process. Small owner
 * classes release descriptors and spawn actions even when a step throws.
 */
#include "run_program.h"

#include <fcntl.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace auralith::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. reset() closes the old one before taking the new, and
// copying is barred because two owners would close the same number twice.
class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Pipe() {
    int fds[2];
    // Close-on-exec keeps both ends out of the child, apart from the copies that dup2 makes on its
    // standard streams. A stray copy of a write end would hold back the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  Fd read;
  Fd write;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::string program_of(const RunOptions& options) {
  return options.program.empty() ? std::string(AURALITH_BINARY) : options.program;
}

// Drops inherited entries whose name is also in options.env, then appends the test's own. With
// "HOME=/t" given, an inherited "HOME=/root" goes and "HOME=/t" is the single HOME left.
std::vector<std::string> environment_for(const RunOptions& options) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const std::string& extra : options.env) overridden |= name_of(extra) == name_of(entry);
    if (!overridden) env.push_back(std::move(entry));
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

// The pointers lead into the strings of words, which must stay alive and unchanged until the
// spawn. The closing null is the end mark that argv and envp need.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
  std::vector<char*> ptrs;
  for (std::string& w : words) ptrs.push_back(w.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// Adds the working directory and standard input to `actions` (the caller has
// set up the output streams) and starts the program.
pid_t spawn(const RunOptions& options, FileActions& actions) {
  if (!options.cwd.empty())
    posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());
  // A memory file rather than a pipe: the whole text is there before the
  // program starts, so feeding it can neither block nor raise SIGPIPE here.
  Fd input;
  if (options.stdin_text) {
    input.reset(::memfd_create("auralith-test-stdin", MFD_CLOEXEC));
    const std::string& text = *options.stdin_text;
    // The rewind is needed because the child's descriptor shares this file offset; without it the
    // program would start reading at the end of the text.
    if (input.get() < 0 ||
        ::write(input.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::lseek(input.get(), 0, SEEK_SET) != 0) {
      throw std::runtime_error("cannot prepare standard input");
    }
    // The copy on descriptor 0 does not inherit close-on-exec, so it survives while the original
    // closes.
    posix_spawn_file_actions_adddup2(actions.get(), input.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  std::string program = program_of(options);
  // By convention argv[0] is the program itself; the caller's arguments follow it.
  std::vector<std::string> args{program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = environment_for(options);
  std::vector<char*> argv = pointers_to(args);
  std::vector<char*> envp = pointers_to(env);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session has no controlling terminal, and the child leads its own process group.
  if (options.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  return pid;
}

int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already past gives 0, which makes poll return at once; a negative timeout would
  // make it wait forever.
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

void kill_for_overrun(pid_t pid, const RunOptions& options) {
  // Records a test failure without throwing, so the caller carries on and reaps the killed
  // process.
  ADD_FAILURE() << program_of(options) << " still running after " << options.time_limit.count()
                << " ms; killed";
  ::kill(pid, SIGKILL);
}

// Waits for the program's end, killing it at the deadline.
int wait_for_end(pid_t pid, const RunOptions& options, Clock::time_point deadline) {
  int wstatus = 0;
  bool killed = false;
  for (;;) {
    // Polls while the program may still overrun; once SIGKILL is sent, a blocking wait is enough.
    // An interrupted wait goes round the loop again.
    pid_t r = ::waitpid(pid, &wstatus, killed ? 0 : WNOHANG);
    if (r == pid) return wstatus;
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (!killed && Clock::now() >= deadline) {
      kill_for_overrun(pid, options);
      killed = true;
    } else if (r == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

}  // namespace

RunResult run_program(const RunOptions& options) {
  Pipe out, err;
  FileActions actions;
  switch (options.stdout_mode) {
    case StdoutMode::kCaptured:
      posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
      break;
    case StdoutMode::kBrokenPipe:
      posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
      // With no reader left before the program starts, its first write to standard output raises
      // SIGPIPE, or fails with EPIPE if that signal is ignored.
      out.read.reset();
      break;
    case StdoutMode::kClosed:
      posix_spawn_file_actions_addclose(actions.get(), STDOUT_FILENO);
      out.read.reset();
      break;
    case StdoutMode::kTerminal: {
      // The master side is read like the pipe; once the program has gone,
      // reading it fails with EIO, which ends the stream as a pipe's end does.
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        throw std::runtime_error("cannot open a pseudo terminal");
      }
      // Replaces the pipe's read end, which reset() closes. The pipe's write end goes unused in
      // this mode.
      out.read.reset(master);
      // The child opens the terminal side itself, so this process holds no copy that would keep
      // the stream from ending.
      posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, ::ptsname(master),
                                       O_RDWR | O_NOCTTY, 0);
      break;
    }
  }
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  Clock::time_point deadline = Clock::now() + options.time_limit;
  pid_t pid = spawn(options, actions);
  // The child has its own copies by now. Were these left open, read would never report the end of
  // either stream.
  out.write.reset();
  err.write.reset();

  RunResult result;
  // An entry whose descriptor is -1, as when the read end was closed above, is ignored by poll and
  // not counted as open.
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = (fds[0].fd >= 0) + (fds[1].fd >= 0);
  while (open_streams > 0) {
    int ready = ::poll(fds, 2, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the deadline: wait_for_end kills and reports
    for (int k = 0; k < 2; ++k) {
      // Tests for any event rather than POLLIN alone, because a hang-up may come by itself and
      // still needs the read that finds the end.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[k].fd = -1;
        --open_streams;
      }
    }
  }
  // Both streams can end while the program still runs, so the same deadline applies to its exit as
  // well.
  int wstatus = wait_for_end(pid, options, deadline);
  // Sets either status or signal; the other keeps its initial value, which tells a normal exit
  // from a death by signal.
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

// No pipe is involved, so a long-running program cannot block on output nobody reads. The options
// stdout_mode and time_limit play no part here.
pid_t start_program(const RunOptions& options) {
  FileActions actions;
  auto target = [](const std::string& file) { return file.empty() ? "/dev/null" : file.c_str(); };
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, target(options.out_file), flags,
                                   0644);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, target(options.err_file), flags,
                                   0644);
  return spawn(options, actions);
}

}  // namespace auralith::testing
