// The manual page and the shell completions written from the grammar: every
// command and option of the real grammar shows in the page and completes in
// bash, texts reach roff and the shells literally whatever characters they
// hold, and groff, bash and zsh read what is written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/grammar.h"
#include "docgen/man_page.h"
#include "docgen/shell_completion.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"
#include "support/shell_output.h"

namespace auralith {
namespace {

using testing::have_program;
using testing::read_file;
using testing::shell_output;
using testing::Stderr;
using testing::write_file;

// "--count-samples" as roff writes it in the page.
std::string roff_name(const std::string& long_name) {
  // Four characters, two escaped hyphens; the page test cuts them off with substr(4) to get a bare
  // command name such as list\-devices.
  std::string out = "\\-\\-";
  for (char c : long_name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// A grammar whose texts hold what roff and the shells treat specially.
Grammar awkward_grammar() {
  Grammar g = command_grammar();
  // Picked by position and expected to hold a "server" option; otherwise no text is changed and
  // EscapesWhatRoffWouldRead fails. The reference points into g, so the edit is in the returned
  // grammar.
  CommandDef& read = g.commands[2];
  for (OptionDef& o : read.options) {
    if (o.long_name == "server") {
      o.help = ".starts with a dot, has a back\\slash, it's quoted [bracketed] \"and\" – dashed";
    }
  }
  return g;
}

TEST(ManPage, ListsEveryCommandAndOptionWithDefaultsAndPossibleValues) {
  Grammar g = command_grammar();
  std::string page = man_page(g);
  // rfind limited to position 0 tests for a prefix: the title line has to open the page.
  EXPECT_EQ(page.rfind(".TH AURALITH 1 ", 0), 0u);
  for (const CommandDef& c : g.commands) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(page.find(".SS " + roff_name(c.name).substr(4) + "\n"), std::string::npos);
    for (const OptionDef& o : c.options) {
      // A positional has no --name to look for; the page shows its value name in italics.
      if (o.positional) {
        EXPECT_NE(page.find("\\fI" + o.value_name + "\\fR"), std::string::npos) << o.value_name;
        continue;
      }
      EXPECT_NE(page.find("\\fB" + roff_name(o.long_name) + "\\fR"), std::string::npos)
          << o.long_name;
      for (const std::string& v : o.possible_values) {
        EXPECT_NE(page.find(v), std::string::npos) << v;
      }
    }
  }
  EXPECT_NE(page.find("[default: 127.0.0.1:7345]"), std::string::npos);
  EXPECT_NE(page.find("[possible values: wav, raw, flac]"), std::string::npos);
}

TEST(ManPage, EscapesWhatRoffWouldRead) {
  // Beyond the leading dot, the backslash has to turn into \e and the en dash into \[u2013], while
  // quotes and brackets pass unchanged.
  std::string page = man_page(awkward_grammar());
  // The help starts a line: its dot must not make it a request.
  EXPECT_NE(page.find("\n\\&.starts with a dot, has a back\\eslash, it's quoted [bracketed] "
                      "\"and\" \\[u2013] dashed"),
            std::string::npos);
}

class Generated : public testing::ScratchDirTest {};

TEST_F(Generated, ManPageFormatsWithoutWarnings) {
  if (!have_program("groff")) GTEST_SKIP() << "groff is missing: run scripts/install-deps";
  write_file(path("auralith.1"), man_page(awkward_grammar()));
  // -z suppresses the formatted output and -ww turns on all warnings, so whatever is captured is a
  // complaint; -k converts the input's encoding first.
  std::string out = shell_output("groff -man -ww -z -k " + path("auralith.1"), Stderr::Capture);
  EXPECT_EQ(out, "");
  // The wide MANWIDTH keeps the sentence on one line and col -b removes overstriking, either of
  // which could make find() miss it. The expected text stops before the dash, whose printed form
  // depends on the locale.
  std::string text =
      shell_output("LC_ALL=C MANWIDTH=200 man -l " + path("auralith.1") + " | col -b");
  EXPECT_NE(text.find(".starts with a dot, has a back\\slash, it's quoted [bracketed] \"and\""),
            std::string::npos)
      << text;
}

// What bash's completion offers for `words`, the last being the one typed.
class BashCompletion : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    write_file(path("auralith.bash"), bash_completion(command_grammar()));
    // Does the part of an interactive shell: it loads the completion file given as $1, fills
    // COMP_WORDS with the other arguments, points COMP_CWORD at the last and prints COMPREPLY. For
    // auralith read --fo the index is 2.
    write_file(path("complete.sh"),
               "source \"$1\" || exit 1\nshift\n"
               "COMP_WORDS=(\"$@\"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
               "_auralith\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n");
  }
  std::vector<std::string> offered(const std::vector<std::string>& words) {
    std::string cmd = "bash " + path("complete.sh") + " " + path("auralith.bash");
    // The quotes keep an empty last word as an argument, which asks for the choices at that place;
    // a word must not hold a single quote itself.
    for (const std::string& w : words) cmd += " '" + w + "'";
    std::string out = shell_output(cmd, Stderr::Capture);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      // With an empty COMPREPLY printf still prints one blank line, which must not count as an
      // offer.
      if (end > at) lines.push_back(out.substr(at, end - at));
    }
    return lines;
  }
};

TEST_F(BashCompletion, BashReadsIt) {
  // bash -n parses without running, and "fine" appears only if that succeeds.
  EXPECT_EQ(shell_output("bash -n " + path("auralith.bash") + " && echo fine", Stderr::Capture),
            "fine\n");
}

TEST_F(BashCompletion, OffersCommandsOptionsAndValues) {
  using Words = std::vector<std::string>;
  // Order counts, as whole vectors are compared. Bash splits --format=r at the equals sign, hence
  // the row with "=" as its own word; the config row checks that an option's value, 5, is not
  // taken for the action.
  struct Case {
    Words typed;
    Words offered;
  } cases[] = {
      {{"auralith", ""},
       {"serve", "status", "read", "tail", "list-devices", "recover", "mark", "clip", "archive",
        "config", "help"}},
      {{"auralith", "re"}, {"read", "recover"}},
      {{"auralith", "-"}, {"-h", "--help", "-V", "--version"}},
      {{"auralith", "help", "st"}, {"status"}},
      {{"auralith", "read", "--fo"}, {"--format"}},
      {{"auralith", "read", "--format", ""}, {"wav", "raw", "flac"}},
      {{"auralith", "read", "--format", "f"}, {"flac"}},
      {{"auralith", "read", "--format", "=", "r"}, {"raw"}},
      {{"auralith", "read", "--seconds", "5", "--to"}, {"--to", "--token-file"}},
      {{"auralith", "list-devices", "-"}, {"-h", "--help"}},
      {{"auralith", "archive", ""}, {"check", "list", "rebuild"}},
      {{"auralith", "archive", "l"}, {"list"}},
      {{"auralith", "config", "--ring-minutes", "5", "c"}, {"check"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offered(c.typed), c.offered) << c.typed.back();
  }
}

TEST_F(BashCompletion, OffersEveryOptionOfEveryCommand) {
  for (const CommandDef& c : command_grammar().commands) {
    std::vector<std::string> offered_now = offered({"auralith", c.name, "--"});
    for (const OptionDef& o : c.options) {
      if (o.positional) continue;
      EXPECT_NE(std::find(offered_now.begin(), offered_now.end(), "--" + o.long_name),
                offered_now.end())
          << c.name << " --" << o.long_name;
    }
  }
}

TEST_F(BashCompletion, ValuesWithoutPossibleValuesCompleteFileNames) {
  write_file(path("clip-one.wav"), "");
  write_file(path("clip-two.wav"), "");
  EXPECT_EQ(offered({"auralith", "read", "-o", path("clip-")}),
            (std::vector<std::string>{path("clip-one.wav"), path("clip-two.wav")}));
  EXPECT_EQ(offered({"auralith", "recover", path("clip-o")}),
            (std::vector<std::string>{path("clip-one.wav")}));
  // After its action, a command's folder or file.
  EXPECT_EQ(offered({"auralith", "archive", "check", path("clip-o")}),
            (std::vector<std::string>{path("clip-one.wav")}));
}

TEST_F(Generated, ZshReadsItAndRegistersItForTheProgram) {
  if (!have_program("zsh")) GTEST_SKIP() << "zsh is missing: run scripts/install-deps";
  // compinit finds completion functions by scanning the fpath folders for files whose names start
  // with an underscore, so the file needs a folder and the name _auralith.
  std::filesystem::create_directory(path("functions"));
  write_file(path("functions/_auralith"), zsh_completion(awkward_grammar()));
  EXPECT_EQ(
      shell_output("zsh -n " + path("functions/_auralith") + " && echo fine", Stderr::Capture),
      "fine\n");
  // -f skips personal startup files, and HOME and the dump file lie in the scratch folder, so the
  // result rests on the generated file rather than the user's settings. _comps maps a command to
  // its completion function.
  std::string registered =
      shell_output("HOME=" + path("") + " zsh -f -c 'fpath=(" + path("functions") +
                       " $fpath); autoload -Uz compinit; compinit -u -d " + path("zcompdump") +
                       "; print -r -- ${_comps[auralith]}'",
                   Stderr::Capture);
  EXPECT_EQ(registered, "_auralith\n");
}

}  // namespace
}  // namespace auralith
