// The systemd unit in contrib/: the command it starts is one the program
// takes, keeps running through a lost device, and names a new file per run.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "core/time_fields.h"

namespace auralith {
namespace {

// Takes the text after the first "ExecStart=" (10 characters) and ignores later ones. A unit file
// that cannot be opened and one without such a line both give an empty string, which the test
// rejects before it parses anything.
std::string exec_start() {
  std::ifstream in(std::string(AURALITH_SOURCE_DIR) + "/contrib/systemd/auralith.service");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("ExecStart=")) return line.substr(10);
  }
  return {};
}

// systemd's specifiers as the test's stand-ins, and "%%" as "%".
std::string unescape(const std::string& word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    // A "%" at the very end of a word has no specifier after it and is kept as it stands.
    if (word[i] != '%' || i + 1 == word.size()) {
      out += word[i];
      continue;
    }
    // Stepping onto the specifier here keeps it from being read again: "%%h" becomes "%h", not
    // "%/home/u".
    switch (word[++i]) {
      case '%':
        out += '%';
        break;
      case 'h':
        out += "/home/u";
        break;
      case 'S':
        out += "/home/u/.local/state";
        break;
      default:
        ADD_FAILURE() << "unexpected specifier %" << word[i] << " in " << word;
    }
  }
  return out;
}

TEST(ServiceUnit, StartsAHeadlessReconnectingServeWithATimedOutput) {
  const std::string command = exec_start();
  ASSERT_FALSE(command.empty()) << "no ExecStart line";
  std::istringstream words(command);
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(unescape(w));
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "/home/u/.local/bin/auralith");

  CliOutcome parsed = parse_command_line(args, 100);
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<CliExit>(parsed).err;
  const auto* serve = std::get_if<ServeArgs>(&std::get<Cli>(parsed).command);
  ASSERT_NE(serve, nullptr);
  EXPECT_TRUE(serve->headless);
  EXPECT_TRUE(serve->reconnect);
  EXPECT_TRUE(has_time_fields(serve->output)) << serve->output;
  // 2026-12-15T10:41:05Z
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797331265));
  // The time fields are filled in as UTC: 1797331265 seconds after the epoch is 10:41:05Z, so the
  // expected name does not depend on the machine's time zone.
  EXPECT_EQ(expand_time_fields(serve->output, when),
            "/home/u/.local/state/auralith/capture-20261215T104105Z.wav");
}

}  // namespace
}  // namespace auralith
