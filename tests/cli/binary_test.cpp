// Runs the built program as a user would, checking both streams and the exit
// status of help, version and usage errors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "cli/cli.h"

extern char** environ;

namespace auralith {
namespace {

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2];
};

// Runs the program with `words` after argv[0] (no shell) and collects both
// streams until it exits.
Finished run_program(const std::vector<std::string>& words) {
  Finished result;
  Pipe out, err;
  if (out.read_end() < 0 || err.read_end() < 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);

  std::vector<std::string> args{AURALITH_BINARY};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, AURALITH_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out.close_write();
  err.close_write();
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << AURALITH_BINARY << ": " << rc;
    return result;
  }

  // Drain both pipes together so neither can fill up and stall the program.
  pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds, 2, 60'000) <= 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "program produced no output for a minute";
      ::kill(pid, SIGKILL);
      break;
    }
    for (int k = 0; k < 2; ++k) {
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
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

std::string top_page() {
  return std::get<CliExit>(parse_command_line({"auralith", "--help"}, 100)).out;
}

TEST(ProgramCommandLine, HelpOnStandardOutputWithStatusZero) {
  Finished r = run_program({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, top_page());
  EXPECT_EQ(r.err, "");
}

TEST(ProgramCommandLine, VersionOnStandardOutputWithStatusZero) {
  Finished r = run_program({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "auralith 0.1.0\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProgramCommandLine, NoArgumentsPrintHelpOnStandardErrorWithStatusTwo) {
  Finished r = run_program({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, top_page());
}

TEST(ProgramCommandLine, UsageErrorOnStandardErrorWithStatusTwo) {
  Finished r = run_program({"read", "--count-samples=-5"});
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
