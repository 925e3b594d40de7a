// serve's configuration file through the parser: every refusal with its
// sentence and line, the command line winning over the file, and the
// settings `config show` reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/config_file.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"

namespace auralith {
namespace {

using testing::write_file;

// Supplies a scratch directory and two helpers: one writes a configuration file and parses a
// command line, the other unwraps the serve options. The parser is called in process, so nothing
// is started.
class ConfigFile : public testing::ScratchDirTest {
 protected:
  // The outcome of `auralith <words...>` after writing `text` to conf.
  CliOutcome parse_with(const std::string& text, std::vector<std::string> words) {
    // Each call replaces the file. It takes effect only if `words` names it, so a test can pass an
    // empty text and no --config to check the command line alone.
    write_file(path("conf"), text);
    std::vector<std::string> args{"auralith"};
    args.insert(args.end(), words.begin(), words.end());
    return parse_command_line(args, 100);
  }
  ServeArgs serve_args(const CliOutcome& outcome) {
    // Records the failure with the parser's message and returns default options, so the test goes
    // on to its other checks instead of ending in the exception std::get would throw.
    if (const CliExit* e = std::get_if<CliExit>(&outcome)) {
      ADD_FAILURE() << e->err;
      return {};
    }
    return std::get<ServeArgs>(std::get<Cli>(outcome).command);
  }
};

TEST_F(ConfigFile, EachRefusalNamesTheFileTheLineAndWhy) {
  struct Case {
    // A std::string because one case holds a NUL byte. That text needs its length spelled out: ten
    // characters, the NUL, five more and the newline make 17. Converting the bare literal would
    // stop at the NUL.
    std::string text;
    std::string sentence;  // after "error: <conf>:"
  } cases[] = {
      {"# a comment\nbogus = 1\n",
       "2: unknown option 'bogus'; the names are the long options of `auralith serve` without the "
       "dashes"},
      {"--listen = 127.0.0.1:1\n",
       "1: unknown option '--listen'; the names are the long options of `auralith serve` without "
       "the dashes"},
      {"ring-minutes = sixty\n",
       "1: invalid value 'sixty' for 'ring-minutes': invalid float literal"},
      {"archive = /a\narchive-keep = 3 weeks\n",
       "2: invalid value '3 weeks' for 'archive-keep': expected a whole number and a unit: s, m, "
       "h or d (45s, 90m, 12h, 30d)"},
      {"headless = yes\n",
       "1: invalid value 'yes' for 'headless': a switch is written 'headless = true' or "
       "'headless = false'"},
      {"listen = 127.0.0.1:1\n\nlisten = 127.0.0.1:2\n",
       "3: 'listen' is already set on line 1; it takes one value"},
      {"headless = true\nheadless = false\n",
       "2: 'headless' is already set on line 1; it takes one value"},
      {"just words\n",
       "1: expected 'name = value', a comment starting with '#' or a blank line, found 'just "
       "words'"},
      {"= 5\n",
       "1: expected 'name = value', a comment starting with '#' or a blank line, found '= 5'"},
      {"config = /etc/other.conf\n",
       "1: 'config' cannot be set in a configuration file, only on the command line"},
      {"help = true\n",
       "1: 'help' cannot be set in a configuration file, only on the command line"},
      // What the file holds reaches a terminal only escaped.
      {"device\x1b]0;owned\x07 = x\n",
       "1: expected 'name = value', a comment starting with '#' or a blank line, found "
       "'device\\x1b]0;owned\\x07 = x'"},
      {"device = \xff\n", "1: the value of 'device' is not valid UTF-8"},
      {std::string("output = a\0b.wav\n", 17),
       "1: the line holds a NUL byte, which no name or value may"},
      {"mqtt = mqtt://h:1\nmqtt-interval = \x1b[2J\n",
       "2: invalid value '\\x1b[2J' for 'mqtt-interval': invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The file is named by its full path, and the refusal must repeat that path as given.
    CliOutcome outcome = parse_with(c.text, {"serve", "--config", path("conf")});
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const CliExit& exit = std::get<CliExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    // Joined, this reads like "error: <path>:2: unknown option ...", and nothing may follow the
    // sentence, not even a usage line.
    EXPECT_EQ(exit.err, "error: " + path("conf") + ":" + c.sentence + "\n");
  }
}

TEST_F(ConfigFile, AnUnreadableFileIsRefusedBeforeAnything) {
  // There is no line to name here, so the message carries the path and the system's reason. A
  // directory is the second case because its path exists and yet cannot be read as a file.
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {path("missing.conf"), "No such file or directory"},
      {dir_.string(), "Is a directory"},
  };
  for (const Case& c : cases) {
    // Calls the parser directly, since parse_with would first write a configuration file that
    // these cases do not use.
    CliOutcome outcome = parse_command_line({"auralith", "serve", "--config", c.path}, 100);
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    EXPECT_EQ(std::get<CliExit>(outcome).err,
              "error: cannot read configuration file '" + c.path + "': " + c.reason + "\n");
  }
}

TEST_F(ConfigFile, FillsWhatTheCommandLineLeavesOutAndLosesToIt) {
  // The text is untidy on purpose. Spaces, tabs and the carriage return around a name or value are
  // dropped; a '#' inside a value is kept; the value starts after the first '=', so mqtt-topic is
  // q="1" with its quotes; and the two notify-url lines add up to a list.
  const std::string text =
      "# the service\n"
      "  listen\t=  127.0.0.1:9000  \r\n"
      "headless = true\n"
      "ring-minutes = 2\n"
      "notify-url = http://a/#x\n"
      "notify-url = http://b/\n"
      "mqtt-topic = q=\"1\"\n"
      "mqtt = mqtt://h:1\n";
  ServeArgs file_only = serve_args(parse_with(text, {"serve", "--config", path("conf")}));
  EXPECT_EQ(file_only.listen, "127.0.0.1:9000");
  EXPECT_TRUE(file_only.headless);
  EXPECT_EQ(file_only.ring_minutes, 2.0f);
  EXPECT_EQ(file_only.notify_urls, (std::vector<std::string>{"http://a/#x", "http://b/"}));
  EXPECT_EQ(file_only.mqtt_topic, "q=\"1\"");
  EXPECT_EQ(file_only.output, "capture.wav");  // defaults still fill the rest

  // The overriding options stand on both sides of --config, so their position relative to it must
  // not matter.
  ServeArgs both = serve_args(parse_with(text, {"serve", "--ring-minutes", "5", "--config",
                                                path("conf"), "--notify-url", "http://c/"}));
  EXPECT_EQ(both.ring_minutes, 5.0f);
  // A list given on the command line replaces the file's list rather than extending it: a and b
  // from the file are gone and c remains.
  EXPECT_EQ(both.notify_urls, (std::vector<std::string>{"http://c/"}));
  EXPECT_EQ(both.listen, "127.0.0.1:9000");

  // The same settings written on the command line give the same record.
  ServeArgs typed = serve_args(
      parse_with("", {"serve", "--listen", "127.0.0.1:9000", "--headless", "--ring-minutes", "2",
                      "--notify-url", "http://a/#x", "--notify-url", "http://b/", "--mqtt-topic",
                      "q=\"1\"", "--mqtt", "mqtt://h:1"}));
  // The typed command line names no configuration file, so the empty one written for it plays no
  // part.
  EXPECT_EQ(typed.listen, file_only.listen);
  EXPECT_EQ(typed.notify_urls, file_only.notify_urls);
  EXPECT_EQ(typed.mqtt, file_only.mqtt);
  EXPECT_EQ(typed.headless, file_only.headless);

  // A value the command line overrides is still checked; a switch set false
  // in the file is not given.
  CliOutcome bad =
      parse_with("ring-minutes = x\n", {"serve", "--ring-minutes", "1", "--config", path("conf")});
  ASSERT_TRUE(std::holds_alternative<CliExit>(bad));
  EXPECT_FALSE(
      serve_args(parse_with("headless = false\n", {"serve", "--config", path("conf")})).headless);
}

TEST_F(ConfigFile, RulesBetweenOptionsHoldAcrossFileAndCommandLine) {
  CliOutcome needs = parse_with("mqtt-topic = t\n", {"serve", "--config", path("conf")});
  ASSERT_TRUE(std::holds_alternative<CliExit>(needs));
  // The message names the missing option in its command-line form even though the option that
  // needs it came from the file.
  EXPECT_NE(std::get<CliExit>(needs).err.find("--mqtt <MQTT>"), std::string::npos);
  // The file gives the topic and the command line the broker, so the requirement has to be checked
  // on the two combined.
  ServeArgs met = serve_args(
      parse_with("mqtt-topic = t\n", {"serve", "--config", path("conf"), "--mqtt", "m"}));
  EXPECT_EQ(met.mqtt_topic, "t");
}

TEST_F(ConfigFile, ShowAndCheckTakeServesOptions) {
  // Mixes three sources on purpose: values from the file, a switch from the command line and
  // defaults for what neither sets.
  CliOutcome shown =
      parse_with("listen = 127.0.0.1:9\nnotify-url = a\nnotify-url = b\nheadless = false\n",
                 {"config", "show", "--config", path("conf"), "--reconnect"});
  ASSERT_TRUE(std::holds_alternative<Cli>(shown));
  const Cli& cli = std::get<Cli>(shown);
  EXPECT_EQ(std::get<ConfigArgs>(cli.command).serve.listen, "127.0.0.1:9");
  // Returns a list because a repeatable option has one entry per value, and because an option that
  // is not reported shows up as an empty list.
  auto find = [&](const std::string& name) {
    std::vector<Setting> found;
    for (const Setting& s : cli.settings) {
      if (s.name == name) found.push_back(s);
    }
    return found;
  };
  // The size is asserted before indexing, since reading element 0 of an empty vector is undefined.
  ASSERT_EQ(find("listen").size(), 1u);
  EXPECT_EQ(find("listen")[0].source, SettingSource::File);
  EXPECT_EQ(find("listen")[0].line, 1u);
  EXPECT_EQ(find("listen")[0].file, path("conf"));
  ASSERT_EQ(find("notify-url").size(), 2u);
  EXPECT_EQ(find("notify-url")[1].line, 3u);
  // A switch set to false has the same effect as one left out, but it is still reported with its
  // value.
  EXPECT_EQ(find("headless")[0].value, "false");
  EXPECT_EQ(find("reconnect")[0].source, SettingSource::CommandLine);
  EXPECT_EQ(find("output")[0].value, "capture.wav");
  EXPECT_EQ(find("output")[0].source, SettingSource::Default);
  // An option with neither a value nor a default is reported without a value, which is different
  // from an empty string.
  EXPECT_EQ(find("mqtt")[0].value, std::nullopt);
  // These two cannot be set in a file, and they do not appear among the settings either, although
  // --config was given here.
  EXPECT_TRUE(find("config").empty());
  EXPECT_TRUE(find("help").empty());

  // Here the file is given as a plain word after the action, not through --config.
  CliOutcome checked = parse_with("listen = 1.2.3.4:5\n", {"config", "check", path("conf")});
  ASSERT_TRUE(std::holds_alternative<Cli>(checked));
  EXPECT_EQ(std::get<ConfigArgs>(std::get<Cli>(checked).command).serve.listen, "1.2.3.4:5");

  struct Refused {
    std::vector<std::string> words;
    std::string err_start;
  } refused[] = {
      {{"config", "check"}, "error: `config check` needs the configuration FILE to check\n"},
      {{"config", "check", path("conf"), "--config", path("conf")},
       "error: the argument '<FILE>' cannot be used with '--config <FILE>'\n"},
      {{"config", "remove"}, "error: invalid value 'remove' for '<ACTION>'\n"},
  };
  // The file is rewritten empty each time, so the refusal must come from the words and not from
  // its contents.
  for (const Refused& r : refused) {
    CliOutcome outcome = parse_with("", r.words);
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    // Compares just the start of the message, cut to the expected length; what follows it is left
    // open.
    EXPECT_EQ(std::get<CliExit>(outcome).err.substr(0, r.err_start.size()), r.err_start);
  }
}

TEST(ConfigText, CommentsBlanksAndWhitespace) {
  auto entries = parse_config_text("#x\n\n \t\n a=b \n c = d = e\nf =\n # y\ng=#h", "f");
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].value, "b");
  EXPECT_EQ((*entries)[0].line, 4u);
  EXPECT_EQ((*entries)[1].value, "d = e");
  // An empty value is accepted here, while a line with an empty name is refused as malformed.
  EXPECT_EQ((*entries)[2].value, "");
  EXPECT_EQ((*entries)[3].value, "#h");
  EXPECT_EQ((*entries)[3].line, 8u);
}

}  // namespace
}  // namespace auralith
