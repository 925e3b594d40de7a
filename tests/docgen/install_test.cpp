// `cmake --install` of the build tree (what `make install` runs) into a
// scratch DESTDIR: the program, its manual page, the completions and the
// systemd unit land where a Debian system looks for them, the page reads with
// man, and the unit starts the program where it was installed.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/read_file.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/shell_output.h"

namespace auralith {
namespace {

using testing::read_file;
using testing::run_program;
using testing::RunResult;
using testing::shell_output;

class InstallTree : public testing::ScratchDirTest {
 protected:
  // Installs under DESTDIR=<scratch>/root with `prefix`; gives the files
  // installed, relative to the root.
  std::set<std::string> install(const std::string& prefix) {
    RunResult r = run_program({.args = {"--install", AURALITH_BUILD_DIR, "--prefix", prefix},
                               .env = {"DESTDIR=" + root()},
                               .program = AURALITH_CMAKE});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> files;
    if (!std::filesystem::exists(root())) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
      if (!e.is_directory()) files.insert("/" + e.path().lexically_relative(root()).string());
    }
    return files;
  }
  std::string root() const { return path("root"); }
};

TEST_F(InstallTree, PutsEachFileWhereTheSystemLooks) {
  struct Case {
    std::string prefix;
    std::string zsh_folder;  // where Debian's zsh looks under that prefix
  } cases[] = {
      {"/usr", "/usr/share/zsh/vendor-completions"},
      {"/usr/local", "/usr/local/share/zsh/site-functions"},
      {"/opt/auralith", "/opt/auralith/share/zsh/site-functions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::filesystem::remove_all(root());
    const std::string& p = c.prefix;
    EXPECT_EQ(install(p), (std::set<std::string>{
                              p + "/bin/auralith",
                              p + "/share/man/man1/auralith.1",
                              p + "/share/bash-completion/completions/auralith",
                              c.zsh_folder + "/_auralith",
                              p + "/share/systemd/user/auralith.service",
                          }));
    // The unit starts the program where it landed (DESTDIR is no part of
    // that path), with the options the unit gives it.
    std::string unit = read_file(root() + p + "/share/systemd/user/auralith.service");
    EXPECT_NE(unit.find("\nExecStart=" + p + "/bin/auralith serve --headless "), std::string::npos)
        << unit;
  }
}

TEST_F(InstallTree, TheInstalledProgramRunsAndItsPageReadsWithMan) {
  install("/usr");
  RunResult version = run_program({.args = {"--version"}, .program = root() + "/usr/bin/auralith"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("auralith ", 0), 0u) << version.out;

  std::string page = shell_output("LC_ALL=C MANWIDTH=100 man -l " + root() +
                                  "/usr/share/man/man1/auralith.1 | col -b");
  for (const char* expected :
       {"NAME", "auralith - ", "SYNOPSIS", "COMMANDS", "EXIT STATUS",
        "auralith read [OPTIONS] --count-samples <COUNT_SAMPLES>", "--ring-minutes RING_MINUTES"}) {
    EXPECT_NE(page.find(expected), std::string::npos) << expected << " in:\n" << page;
  }
  // Every option `read --help` lists is in the page.
  RunResult help =
      run_program({.args = {"read", "--help"}, .program = root() + "/usr/bin/auralith"});
  for (size_t at = 0; (at = help.out.find("--", at)) != std::string::npos;) {
    size_t end = help.out.find_first_of(" \n>,]", at);
    std::string option = help.out.substr(at, end - at);
    at = end;
    EXPECT_NE(page.find(option), std::string::npos) << option;
  }

  std::string bash = shell_output("bash -n " + root() +
                                  "/usr/share/bash-completion/completions/auralith && echo fine");
  EXPECT_EQ(bash, "fine\n");
  if (testing::have_program("zsh")) {
    std::string zsh = shell_output("zsh -n " + root() +
                                   "/usr/share/zsh/vendor-completions/_auralith && echo fine");
    EXPECT_EQ(zsh, "fine\n");
  }
}

}  // namespace
}  // namespace auralith
