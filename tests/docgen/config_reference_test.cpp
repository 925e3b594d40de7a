// The commented reference of serve's configuration file: every option a file
// may set is in it with its default, the file as written sets nothing, and
// with its default lines uncommented it still passes `config check` and
// gives every default from the file.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/grammar.h"
#include "docgen/config_reference.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"

namespace auralith {
namespace {

using testing::write_file;

class ConfigReference : public testing::ScratchDirTest {
 protected:
  std::string reference() {
    Grammar g = command_grammar();
    for (const CommandDef& c : g.commands) {
      if (c.name == "serve") return config_reference(g, c);
    }
    ADD_FAILURE() << "no serve command";
    return "";
  }
  // The settings `config check FILE` reports for `text`, or none when refused.
  std::vector<Setting> checked(const std::string& text) {
    write_file(path("auralith.conf"), text);
    CliOutcome outcome =
        parse_command_line({"auralith", "config", "check", path("auralith.conf")}, 100);
    if (const CliExit* e = std::get_if<CliExit>(&outcome)) {
      ADD_FAILURE() << e->err;
      return {};
    }
    return std::get<Cli>(outcome).settings;
  }
};

TEST_F(ConfigReference, EveryLineIsACommentAndEveryOptionIsThere) {
  const std::string text = reference();
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.empty() || line[0] == '#') << line;
    EXPECT_LE(line.size(), 78u) << line;
  }
  std::vector<Setting> settings = checked(text);
  ASSERT_FALSE(settings.empty());
  for (const Setting& s : settings) {
    EXPECT_EQ(s.source, SettingSource::Default) << s.name;
    EXPECT_TRUE(text.find("\n#" + s.name + " = ") != std::string::npos ||
                text.find("\n# " + s.name + " = ") != std::string::npos)
        << s.name;
  }
}

TEST_F(ConfigReference, UncommentedDefaultsStillValidateAndGiveTheDefaults) {
  const std::string text = std::regex_replace(reference(), std::regex("\n#([a-z])"), "\n$1");
  std::vector<Setting> settings = checked(text);
  size_t from_file = 0;
  for (const Setting& s : settings) {
    if (s.source != SettingSource::File) continue;
    ++from_file;
    // What the file sets is what serve takes by default.
    for (const Setting& d : checked("")) {
      if (d.name == s.name) {
        EXPECT_EQ(d.value, s.value) << s.name;
      }
    }
  }
  EXPECT_GE(from_file, 10u);
  EXPECT_NE(text.find("\nlisten = 127.0.0.1:7345\n"), std::string::npos);
  EXPECT_NE(text.find("\nheadless = false\n"), std::string::npos);
}

}  // namespace
}  // namespace auralith
