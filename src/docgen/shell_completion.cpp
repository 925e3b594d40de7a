/*
 * Turns the command grammar into two shell scripts, returned as strings. Both generators walk the
 * same options through spellings, which yields nothing for a positional, so positionals need
 * handling of their own in each. The bash script decides by hand, from the words typed so far,
 * what to offer; the zsh script describes each option in a word and leaves the decisions to
 * _arguments. Text from the grammar that must stay one shell word goes through single_quoted. In
 * the format strings a doubled brace stands for one brace of the script.
 */
#include "docgen/shell_completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

namespace auralith {

namespace {

// Every name an option is typed as: "-o", "--output".
std::vector<std::string> spellings(const OptionDef& o) {
  // A zero short_name means there is no short form. The braces matter: they build a string of two
  // characters, where parentheses would ask for 45 copies of the letter, the code of '-' being 45.
  std::vector<std::string> names;
  if (o.positional) return names;
  if (o.short_name) names.push_back(std::string{'-', o.short_name});
  names.push_back("--" + o.long_name);
  return names;
}

// "help" is added by hand because the grammar keeps it apart from its commands, with its text in
// help_command_about.
std::vector<std::string> command_names(const Grammar& grammar) {
  std::vector<std::string> names;
  for (const CommandDef& c : grammar.commands) names.push_back(c.name);
  names.emplace_back("help");
  return names;
}

// A shell word in single quotes, whatever it holds.
std::string single_quoted(std::string_view text) {
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// ----- bash -----

// `case` arms for the options of `options` that take a value: their
// possible values, or file names.
std::string bash_value_arms(const std::vector<OptionDef>& options, std::string_view indent) {
  // The arms match on $prev, the word before the cursor, and give for instance "-o|--output)".
  // Each one returns from the completion function, so the option names offered at its end do not
  // replace the values.
  std::string out;
  for (const OptionDef& o : options) {
    if (o.positional || !o.takes_value()) continue;
    std::string words;
    for (const std::string& v : o.possible_values) words += (words.empty() ? "" : " ") + v;
    out += fmt::format("{}{})\n", indent, fmt::join(spellings(o), "|"));
    if (words.empty()) {
      out += fmt::format("{}  _auralith_files; return ;;\n", indent);
    } else {
      // compgen -W splits its list at blanks, so a possible value has to be a single word.
      out += fmt::format("{}  _auralith_words {}; return ;;\n", indent, single_quoted(words));
    }
  }
  return out;
}

std::string bash_option_words(const std::vector<OptionDef>& options) {
  std::vector<std::string> words;
  for (const OptionDef& o : options) {
    for (const std::string& s : spellings(o)) words.push_back(s);
  }
  return fmt::format("{}", fmt::join(words, " "));
}

// ----- zsh -----

// The first sentence of a help text, fit for the brackets of an _arguments
// word: no brackets of its own, and quoted later as a whole.
std::string zsh_description(std::string_view help) {
  // With no ". " in the text, end is npos and substr takes all of it; the full stop of a lone
  // sentence is then dropped below.
  size_t end = help.find(". ");
  std::string text(help.substr(0, end));
  if (!text.empty() && text.back() == '.') text.pop_back();
  std::string out;
  for (char c : text) {
    if (c == '[') c = '(';
    if (c == ']') c = ')';
    if (c == '\\') continue;
    out += c;
  }
  return out;
}

// Options that may not be given together, from either side: the grammar
// names each such pair on one of its two options.
std::set<std::string> conflicts_of(const OptionDef& o, const std::vector<OptionDef>& options) {
  // Holds long names without dashes. If only "a" lists "b", the call for "b" still finds "a" in
  // the loop; the set keeps a pair named on both sides from appearing twice.
  std::set<std::string> names(o.conflicts_with.begin(), o.conflicts_with.end());
  for (const OptionDef& other : options) {
    if (std::find(other.conflicts_with.begin(), other.conflicts_with.end(), o.long_name) !=
        other.conflicts_with.end()) {
      names.insert(other.long_name);
    }
  }
  return names;
}

// One _arguments word per option: excluded once given (with those it conflicts
// with), its description, then its value's name and how to complete it.
std::string zsh_specs(const std::vector<OptionDef>& options, std::string_view indent) {
  // Every word ends in a backslash and a newline, so the caller must put something after the last
  // one that may continue the same command.
  std::string out;
  size_t positional_index = 0;
  for (const OptionDef& o : options) {
    std::string action = "_files";
    if (!o.possible_values.empty()) action = fmt::format("({})", fmt::join(o.possible_values, " "));
    if (o.positional) {
      // Positionals are numbered from 1 in declaration order, giving words such as
      // '1:FILE:_files'.
      out += fmt::format(
          "{}{} \\\n", indent,
          single_quoted(fmt::format("{}:{}:{}", ++positional_index, o.value_name, action)));
      continue;
    }
    // A repeatable option stays on offer after it is given ("*" in front).
    std::vector<std::string> excluded = o.repeatable ? std::vector<std::string>() : spellings(o);
    // Conflicts are long names, but zsh excludes words as typed, so each is looked up to add its
    // short form too. A name that is not among these options adds nothing.
    for (const std::string& name : conflicts_of(o, options)) {
      for (const OptionDef& other : options) {
        if (other.long_name == name) {
          for (const std::string& s : spellings(other)) excluded.push_back(s);
        }
      }
    }
    // Help and version end the command line: nothing else after them.
    std::string exclusion = o.action != FlagAction::None ? std::string("(- *)")
                            : excluded.empty()           ? std::string()
                                               : fmt::format("({})", fmt::join(excluded, " "));
    std::string value;
    if (o.takes_value()) value = fmt::format(":{}:{}", o.value_name, action);
    std::string description = "[" + zsh_description(o.help) + "]";
    for (const std::string& s : spellings(o)) {
      // "-o+" and "--output=": the value in the same word or the next.
      std::string name = s;
      // A size of 2 marks the short form; even a long name of one letter has 3 characters with its
      // dashes.
      if (o.takes_value()) name += s.size() == 2 ? "+" : "=";
      // An option with two spellings gives two words, each excluding both. The order is fixed by
      // _arguments: exclusions, "*", name, description, value, as in '(-o
      // --output)--output=[Output file]:FILE:_files'.
      out += fmt::format(
          "{}{} \\\n", indent,
          single_quoted(exclusion + (o.repeatable ? "*" : "") + name + description + value));
    }
  }
  return out;
}

}  // namespace

std::string bash_completion(const Grammar& grammar) {
  const std::string name = grammar.name;
  std::string commands = fmt::format("{}", fmt::join(command_names(grammar), " "));
  std::string out;
  // For "--output=fi" bash sees the words "--output", "=" and "fi": prev is "=" at first and is
  // moved one word further back to "--output", so the value arms match. The loop leaves i at the
  // index of the command, which the slice for first arguments below relies on.
  out += fmt::format(
      "# bash completion for {0}, written from its command-line grammar by the build.\n"
      "\n"
      "_{0}_words() {{\n"
      "  mapfile -t COMPREPLY < <(compgen -W \"$1\" -- \"$cur\")\n"
      "}}\n"
      "\n"
      "_{0}_files() {{\n"
      "  compopt -o filenames 2>/dev/null\n"
      "  mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      "}}\n"
      "\n"
      "_{0}() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} prev='' command='' i\n"
      "  (( COMP_CWORD > 0 )) && prev=${{COMP_WORDS[COMP_CWORD-1]}}\n"
      "  # --option=value: bash splits the word at the '='.\n"
      "  if [[ $cur == '=' ]]; then\n"
      "    cur=''\n"
      "  elif [[ $prev == '=' ]] && (( COMP_CWORD > 1 )); then\n"
      "    prev=${{COMP_WORDS[COMP_CWORD-2]}}\n"
      "  fi\n"
      "  # The command is the first word that is not an option: the options\n"
      "  # before it take no value.\n"
      "  for (( i = 1; i < COMP_CWORD; i++ )); do\n"
      "    if [[ ${{COMP_WORDS[i]}} != -* ]]; then\n"
      "      command=${{COMP_WORDS[i]}}\n"
      "      break\n"
      "    fi\n"
      "  done\n"
      "  case $command in\n"
      "    '')\n"
      "      _{0}_words {1}\n"
      "      [[ $cur == -* ]] && _{0}_words {2}\n"
      "      ;;\n"
      "    help)\n"
      "      _{0}_words {1} ;;\n",
      name, single_quoted(commands), single_quoted(bash_option_words(grammar.options)));
  for (const CommandDef& c : grammar.commands) {
    bool has_positional = std::any_of(c.options.begin(), c.options.end(),
                                      [](const OptionDef& o) { return o.positional; });
    out += fmt::format("    {})\n", c.name);
    // These arms must come before the positional test: in "-o fi" the current word has no dash
    // either and would otherwise be completed as an argument.
    std::string arms = bash_value_arms(c.options, "        ");
    if (!arms.empty()) out += "      case $prev in\n" + arms + "      esac\n";
    auto first = std::find_if(c.options.begin(), c.options.end(),
                              [](const OptionDef& o) { return o.positional; });
    // has_positional is tested first because first is the end iterator when there is no
    // positional.
    if (has_positional && !first->possible_values.empty()) {
      // The first argument is one of a few words ("archive list"): offered
      // until one of them stands after the command, file names after it.
      std::string actions;
      for (const std::string& v : first->possible_values)
        actions += (actions.empty() ? "" : " ") + v;
      // The same words serve twice: "list show" is the quoted word list, "list|show" the unquoted
      // case pattern.
      std::string alternatives = actions;
      std::replace(alternatives.begin(), alternatives.end(), ' ', '|');
      // The slice holds the words strictly between the command and the cursor. In "auralith
      // archive li" it is empty, so the actions are offered; in "auralith archive list fo", with i
      // = 1 and COMP_CWORD = 3, it holds "list", so files are.
      out += fmt::format(
          "      if [[ $cur != -* ]]; then\n"
          "        local w\n"
          "        for w in \"${{COMP_WORDS[@]:i+1:COMP_CWORD-i-1}}\"; do\n"
          "          case $w in {1}) _{0}_files; return ;; esac\n"
          "        done\n"
          "        _{0}_words {2}; return\n"
          "      fi\n",
          name, alternatives, single_quoted(actions));
    } else if (has_positional) {
      out += fmt::format("      if [[ $cur != -* ]]; then _{}_files; return; fi\n", name);
    }
    // Reached when the current word starts with a dash or the command takes no positional.
    out +=
        fmt::format("      _{}_words {} ;;\n", name, single_quoted(bash_option_words(c.options)));
  }
  out += fmt::format(
      "  esac\n"
      "}}\n"
      "\n"
      "complete -F _{0} {0}\n",
      name);
  return out;
}

std::string zsh_completion(const Grammar& grammar) {
  const std::string name = grammar.name;
  std::string out;
  // The two colons in '*::argument' narrow $words to the remaining arguments, which is why
  // $words[1] below is the command and the nested _arguments calls count positionals after it. The
  // global options carry their own line ends, so {1} has none.
  out += fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}, written from its command-line grammar by the build.\n"
      "\n"
      "_{0}() {{\n"
      "  local context state state_descr line\n"
      "  typeset -A opt_args\n"
      "  _arguments -C \\\n"
      "{1}"
      "    '1:command:->command' \\\n"
      "    '*::argument:->argument'\n"
      "  case $state in\n"
      "    command)\n"
      "      local -a commands=(\n",
      name, zsh_specs(grammar.options, "    "));
  // _describe splits each entry at the colon into the name and its description.
  for (const CommandDef& c : grammar.commands) {
    out += fmt::format("        {}\n", single_quoted(c.name + ":" + zsh_description(c.about)));
  }
  out += fmt::format("        {}\n",
                     single_quoted("help:" + zsh_description(grammar.help_command_about)));
  out += fmt::format(
      "      )\n"
      "      _describe -t commands '{0} command' commands ;;\n"
      "    argument)\n"
      "      case $words[1] in\n"
      "        help)\n"
      "          _arguments '1:command:({1})' ;;\n",
      name, fmt::join(command_names(grammar), " "));
  for (const CommandDef& c : grammar.commands) {
    out += fmt::format("        {})\n          _arguments \\\n", c.name);
    out += zsh_specs(c.options, "            ");
    // The backslash after the last option joins this line to the _arguments call, which the ";;"
    // then ends.
    out += "            ;;\n";
  }
  // zsh autoloads the file as the body of the function, so the first completion only defines the
  // real one; this last line then runs it with the same arguments.
  out += fmt::format(
      "      esac ;;\n"
      "  esac\n"
      "}}\n"
      "\n"
      "_{0} \"$@\"\n",
      name);
  return out;
}

}  // namespace auralith
