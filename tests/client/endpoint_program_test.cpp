// Where the client commands find the service and its token when the command
// line does not say: --server and --token-file, then AURALITH_SERVER and
// AURALITH_TOKEN_FILE, then client.conf under XDG_CONFIG_HOME or ~/.config.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "test_support.h"

namespace auralith {
namespace {

using testing::run_program;
using testing::RunResult;
using testing::ScriptedServer;
using testing::TempDir;
using testing::write_file;

// Three services told apart by the requests they receive.
struct Services {
  ScriptedServer flag{testing::service_script({})};
  ScriptedServer env{testing::service_script({})};
  ScriptedServer file{testing::service_script({})};
};

// Reads the token from the latest request the server received, cutting at the end of that header
// line. The two bracketed results keep a server that was never asked apart from one that was asked
// without a token, so a failed comparison shows which happened.
std::string bearer_of(const ScriptedServer& server) {
  std::vector<std::string> heads = server.request_heads();
  if (heads.empty()) return "(not asked)";
  const std::string key = "Authorization: Bearer ";
  size_t at = heads.back().find(key);
  if (at == std::string::npos) return "(none)";
  return heads.back().substr(at + key.size(), heads.back().find("\r\n", at) - at - key.size());
}

TEST(ClientEndpoint, CommandLineThenEnvironmentThenClientConf) {
  Services s;
  TempDir dir;
  for (const char* name : {"flag", "env", "file"}) {
    // The files end in a newline but the expected tokens do not, so the program has to strip it
    // before building the header.
    write_file(dir / (std::string(name) + ".token"),
               std::string("token-of-the-") + name + "-service\n");
  }
  std::filesystem::create_directories(dir.path() / "xdg/auralith");
  std::filesystem::create_directories(dir.path() / "home/.config/auralith");
  const std::string xdg_conf = dir / "xdg/auralith/client.conf";
  const std::string home_conf = dir / "home/.config/auralith/client.conf";
  write_file(xdg_conf, "# the home service\nserver = " + s.file.base_url() +
                           "\ntoken-file = " + (dir / "file.token") + "\n");
  // This file points at port 1, where no service is expected to answer. If the program read it in
  // the loop below despite a usable XDG_CONFIG_HOME, the case that depends on the file would fail.
  write_file(home_conf, "server = http://127.0.0.1:1\n");

  // Server and token are looked up separately, so a case may take them from different places. The
  // expected stderr names the source of the server when it came from the environment or the file,
  // and is empty when --server gave it.
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    const ScriptedServer* asked;
    std::string token;
    std::string err;
  } cases[] = {
      {"flags win",
       {"--server", s.flag.base_url(), "--token-file", dir / "flag.token"},
       {"AURALITH_SERVER=" + s.env.base_url(), "AURALITH_TOKEN_FILE=" + (dir / "env.token")},
       &s.flag,
       "token-of-the-flag-service",
       ""},
      {"environment over the file",
       {},
       {"AURALITH_SERVER=" + s.env.base_url(), "AURALITH_TOKEN_FILE=" + (dir / "env.token")},
       &s.env,
       "token-of-the-env-service",
       "asking " + s.env.base_url() + " (from AURALITH_SERVER)\n"},
      {"each on its own: flag server, token from the environment",
       {"--server", s.flag.base_url()},
       {"AURALITH_TOKEN_FILE=" + (dir / "env.token")},
       &s.flag,
       "token-of-the-env-service",
       ""},
      {"environment server, token from the file",
       {},
       {"AURALITH_SERVER=" + s.env.base_url()},
       &s.env,
       "token-of-the-file-service",
       "asking " + s.env.base_url() + " (from AURALITH_SERVER)\n"},
      {"the file alone; empty variables count as unset",
       {},
       {"AURALITH_SERVER=", "AURALITH_TOKEN_FILE="},
       &s.file,
       "token-of-the-file-service",
       "asking " + s.file.base_url() + " (from " + xdg_conf + ":2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"status"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::vector<std::string> env = c.env;
    env.push_back("XDG_CONFIG_HOME=" + (dir / "xdg"));
    env.push_back("HOME=" + (dir / "home"));
    // The three servers live through all cases and keep their earlier requests, so each case
    // compares the count before and after its own run. One more request also means that the
    // program asked exactly once.
    const size_t before = c.asked->request_heads().size();
    RunResult r = run_program({.args = args, .env = env});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 16), "source=silence-f");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(c.asked->request_heads().size(), before + 1);
    EXPECT_EQ(bearer_of(*c.asked), c.token);
  }

  // Without XDG_CONFIG_HOME (or with a relative one) the file is ~/.config's.
  RunResult home = run_program(
      {.args = {"status"}, .env = {"XDG_CONFIG_HOME=relative", "HOME=" + (dir / "home")}});
  // A relative XDG_CONFIG_HOME is passed over instead of being resolved against the working
  // directory. The run then fails because it did pick up the home file, whose address has no
  // service behind it.
  EXPECT_EQ(home.status, 1);
  const std::string first_line = "asking http://127.0.0.1:1 (from " + home_conf + ":1)\n";
  // Only the first line is compared; the connection failure that follows it is covered by other
  // tests.
  EXPECT_EQ(home.err.substr(0, first_line.size()), first_line);

  // Every client command goes the same way.
  const size_t before = s.env.request_lines().size();
  (void)run_program(
      {.args = {"mark", "--label", "x"},
       .env = {"AURALITH_SERVER=" + s.env.base_url(), "XDG_CONFIG_HOME=" + (dir / "xdg")}});
  // The result of mark itself does not matter here, so it is discarded. One new request at the
  // environment's server shows that this command looks up its server as status does, ahead of the
  // file in XDG_CONFIG_HOME.
  EXPECT_EQ(s.env.request_lines().size(), before + 1);
}

TEST(ClientEndpoint, AFaultyClientConfIsRefusedWithItsLine) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "auralith");
  struct Case {
    std::string text;
    std::string sentence;
  } cases[] = {
      {"server = http://a\nport = 5\n",
       "2: unknown name 'port'; client.conf takes server and token-file"},
      {"server = http://a\nserver = http://b\n",
       "2: 'server' is already set on line 1; it takes "
       "one value"},
      {"server\n",
       "1: expected 'name = value', a comment starting with '#' or a blank line, found "
       "'server'"},
      {"token-file =\n", "1: 'token-file' needs a value after '='"},
  };
  // Each case overwrites the same file. The number that opens the expected sentence is the line at
  // fault: for a repeated name that is the second setting, while the sentence itself points back
  // to the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(dir / "auralith/client.conf", c.text);
    RunResult r =
        run_program({.args = {"status"}, .env = {"XDG_CONFIG_HOME=" + dir.path().string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The comparison covers all of stderr, so a rejected file must not be preceded by an
    // \"asking\" line, even where its first line held a usable server.
    EXPECT_EQ(r.err, "Error: " + (dir / "auralith/client.conf") + ":" + c.sentence + "\n");
  }
}

}  // namespace
}  // namespace auralith
