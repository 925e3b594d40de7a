/*
 * Turns the argument words into either a filled command record with its settings, or an exit
 * status with text to print. Options before the subcommand are matched against the grammar's own;
 * the first other word picks the subcommand, whose words then fill a copy of its blank record. A
 * configuration file, the rules between options, the defaults and the command's finish step follow
 * in that order. `seen`, given_order_ and given_values_ carry what was given from step to step,
 * and the first error or help request ends parsing.
 */
#include "cli/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "cli/config_file.h"
#include "cli/grammar.h"
#include "cli/help.h"
#include "cli/terminal_width.h"
#include "core/text.h"

namespace auralith {

namespace {

// Also the status for a bad configuration file and for a missing subcommand; help and version that
// were asked for exit with 0.
constexpr int kUsageStatus = 2;

// The last component of the program's path, as shown in usage lines; the
// grammar's own name when there is none or it is not text.
std::string program_name(const std::vector<std::string>& args, const std::string& fallback) {
  if (args.empty()) return fallback;
  // Trailing slashes go first, so "/opt/tool/" still gives "tool". A path of "/" keeps its one
  // slash, leaves an empty last component and so gets the fallback.
  std::string_view path = args[0];
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return fallback;
  return std::string(last);
}

// A following word that reads as an option is not taken as a value, so
// "-o --format raw" cannot silently write to a file named "--format". Negative
// numbers and "-" alone still are values.
bool looks_like_option(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  char c = word[1];
  return c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Good for one run(): given_order_ and config_path_ only ever gain entries and are not reset.
// Helpers that can end parsing return an optional exit, where nullopt means carry on with the next
// word.
class Parser {
 public:
  Parser(const std::vector<std::string>& args, size_t width)
      : grammar_(command_grammar()),
        args_(args),
        width_(width),
        program_(program_name(args, grammar_.name)) {}

  CliOutcome run() {
    // args_[0] is the program itself, so a size of 1 means nothing was typed. The help page then
    // goes out as error text with the usage status, unlike a page that was asked for.
    if (args_.size() <= 1)
      return CliExit{kUsageStatus, "", help_page(grammar_, nullptr, program_, width_)};
    // Indexed by the grammar's own options. parse_command makes a second vector for the
    // subcommand's options, so a flag given before the subcommand does not count as a repeat after
    // it.
    std::vector<bool> seen(grammar_.options.size());
    for (size_t i = 1; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      // A lone "-" is no option and falls through to the subcommand lookup, where it is refused
      // like any other unknown word.
      if (arg.size() > 1 && arg[0] == '-') {
        if (auto exit = take_option(grammar_.options, nullptr, nullptr, seen, i)) return *exit;
        continue;
      }
      if (!is_valid_utf8(arg)) return invalid_utf8(nullptr);
      if (arg == "help") return help_command(i + 1);
      if (const CommandDef* command = find_command(arg)) return parse_command(*command, i + 1);
      return usage_error(nullptr, fmt::format("unrecognized subcommand '{}'", arg));
    }
    // Only flags that do not end parsing came before: a subcommand is still required.
    return CliExit{kUsageStatus, "", help_page(grammar_, nullptr, program_, width_)};
  }

 private:
  // The pointer leads into grammar_ and lives as long as the parser. Null means no such command;
  // callers have to turn that into an error themselves, as help() takes null as a request for the
  // overview page.
  const CommandDef* find_command(std::string_view word) const {
    auto it = std::find_if(grammar_.commands.begin(), grammar_.commands.end(),
                           [&](const CommandDef& c) { return c.name == word; });
    return it == grammar_.commands.end() ? nullptr : &*it;
  }

  // Whether `word` is one of the values the first argument of `command`
  // takes ("list" of `archive`), which names a page of that command's.
  static bool names_an_action(const CommandDef& command, std::string_view word) {
    // Only the first positional argument counts; a command without one has no actions.
    auto first = std::find_if(command.options.begin(), command.options.end(),
                              [](const OptionDef& o) { return o.positional; });
    return first != command.options.end() &&
           std::find(first->possible_values.begin(), first->possible_values.end(), word) !=
               first->possible_values.end();
  }

  // "help" alone, or "help <subcommand>" (with one of its actions, "help
  // archive list"): the page goes to standard output.
  CliOutcome help_command(size_t next) {
    const CommandDef* target = nullptr;
    bool named = false;
    bool action_named = false;
    for (size_t i = next; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      if (!is_valid_utf8(arg)) return invalid_utf8(nullptr);
      if (arg == "-h" || arg == "--help") return help(nullptr);
      // For "help archive list", "archive" sets the target and "list" is accepted once without
      // changing the page shown. A further word finds action_named set and is refused below as
      // unexpected.
      if (named && target != nullptr && !action_named && names_an_action(*target, arg)) {
        action_named = true;
        continue;
      }
      if (named || (arg.size() > 1 && arg[0] == '-')) {
        return usage_error(nullptr, fmt::format("unexpected argument '{}' found", arg));
      }
      named = true;
      if (arg == "help") continue;  // help about help: the overview
      target = find_command(arg);
      if (target == nullptr) {
        return usage_error(nullptr, fmt::format("unrecognized subcommand '{}'", arg));
      }
    }
    return help(target);
  }

  // `next` is the index of the first word after the subcommand. The steps below depend on their
  // order: each reads what the ones before it left in `record` and `seen`.
  CliOutcome parse_command(const CommandDef& command, size_t next) {
    Command record = command.blank;
    std::vector<bool> seen(command.options.size());
    // Sized before any word is read, because act and set_value index it by option without a check.
    given_values_.assign(command.options.size(), {});
    bool options_ended = false;
    for (size_t i = next; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      // Only the first "--" is dropped. After it each word is positional, even one such as "-x" or
      // a second "--".
      if (!options_ended && arg == "--") {
        options_ended = true;
        continue;
      }
      if (!options_ended && arg.size() > 1 && arg[0] == '-') {
        if (auto exit = take_option(command.options, &command, &record, seen, i)) return *exit;
        continue;
      }
      if (auto exit = take_positional(command, record, seen, arg)) return *exit;
    }
    // Waits until all words are read, so an option typed after the one naming the file still
    // overrides the file.
    if (config_path_) {
      if (auto exit = take_config_file(command, record, seen)) return *exit;
    }

    // Runs after the file, so options set there can conflict or satisfy a requirement too, and
    // before the defaults, which do neither.
    if (auto exit = check_rules(command, seen)) return *exit;

    // Defaults go through the same conversion as typed values.
    for (size_t k = 0; k < command.options.size(); ++k) {
      const OptionDef& option = command.options[k];
      if (seen[k] || !option.default_text) continue;
      // `seen` stays false for a default, which lets the finish step below tell a value that was
      // given from one filled in here.
      if (auto error = option.assign(record, *option.default_text)) {
        return value_error(&command, option, *option.default_text, *error);
      }
    }
    // Comes last so that it sees the complete record, defaults included. A returned string is the
    // reason for refusing the command line.
    if (command.finish) {
      auto given = [&](std::string_view long_name) {
        for (size_t k = 0; k < command.options.size(); ++k) {
          const OptionDef& option = command.options[k];
          if (option.named() && option.long_name == long_name) return bool(seen[k]);
        }
        return false;
      };
      if (std::optional<std::string> refused = command.finish(record, given)) {
        return usage_error(&command, *refused);
      }
    }
    return Cli{std::move(record), settings(command)};
  }

  // The lines of the configuration file named on the command line fill the
  // options the command line left out. Every line is checked, those the
  // command line overrides too, so a file that serve accepts today is one
  // it accepts whatever the command line says.
  std::optional<CliExit> take_config_file(const CommandDef& command, Command& record,
                                          std::vector<bool>& seen) {
    const std::string shown = shown_text(*config_path_);
    Result<std::string, std::string> text = read_config_file(*config_path_);
    if (!text) return file_error(text.error());
    Result<std::vector<ConfigEntry>, std::string> entries = parse_config_text(*text, shown);
    if (!entries) return file_error(entries.error());

    // A copy, since the loop marks options in `seen` as it goes. Tested against `seen` itself, the
    // second line of a repeatable option would look overridden by the command line and be dropped.
    const std::vector<bool> on_command_line = seen;
    Command overridden = command.blank;  // takes the values the command line wins over
    // 0 stands for "not set yet", so this relies on entry lines being counted from 1.
    std::vector<size_t> first_line(command.options.size(), 0);
    for (const ConfigEntry& entry : *entries) {
      const std::string where = fmt::format("{}:{}: ", shown, entry.line);
      auto it =
          std::find_if(command.options.begin(), command.options.end(),
                       [&](const OptionDef& o) { return o.named() && o.long_name == entry.name; });
      if (it == command.options.end()) {
        return file_error(
            where + fmt::format("unknown option '{}'; the names are the long options "
                                "of `{} {}` without the dashes",
                                shown_text(entry.name), program_,
                                command.options_of.empty() ? command.name : command.options_of));
      }
      const OptionDef& option = *it;
      if (!option.settable_in_file()) {
        return file_error(where + fmt::format("'{}' cannot be set in a configuration file, only "
                                              "on the command line",
                                              entry.name));
      }
      const size_t k = static_cast<size_t>(it - command.options.begin());
      if (first_line[k] != 0 && !option.repeatable) {
        return file_error(where + fmt::format("'{}' is already set on line {}; it takes one value",
                                              entry.name, first_line[k]));
      }
      if (first_line[k] == 0) first_line[k] = entry.line;

      bool switched_on = true;
      if (!option.takes_value()) {
        if (entry.value != "true" && entry.value != "false") {
          return file_error(where + fmt::format("invalid value '{}' for '{}': a switch is written "
                                                "'{} = true' or '{} = false'",
                                                shown_text(entry.value), entry.name, entry.name,
                                                entry.name));
        }
        // A switch is only read here and assigned further down; an option with a value is
        // converted at once, into the spare record when the command line wins.
        switched_on = entry.value == "true";
      } else if (auto error =
                     option.assign(on_command_line[k] ? overridden : record, entry.value)) {
        return file_error(where + value_sentence(option, entry.value, *error));
      }
      // The command line replaces the file's values as a whole: for a repeatable option the two
      // lists are not joined.
      if (on_command_line[k]) continue;
      given_values_[k].push_back(
          {option.long_name, entry.value, SettingSource::File, *config_path_, entry.line});
      // "false" is kept as a setting with its file and line, but leaves the option not given, so
      // check_rules sees no conflict with it and no requirement met by it.
      if (!switched_on) continue;
      if (!option.takes_value()) (void)option.assign(record, {});
      // A repeatable option enters given_order_ once however many lines set it. File options land
      // behind those typed, so a conflict message names the typed one first.
      if (!seen[k]) {
        seen[k] = true;
        given_order_.push_back(k);
      }
    }
    return std::nullopt;
  }

  // Why a value from a file was refused, naming the option as the file does.
  static std::string value_sentence(const OptionDef& option, std::string_view value,
                                    const ValueError& error) {
    switch (error.kind) {
      case ValueError::Kind::InvalidUtf8:
        // The value is left out of the message because it cannot be shown as text.
        return fmt::format("the value of '{}' is not valid UTF-8", option.long_name);
      case ValueError::Kind::NotPossible:
        return fmt::format("invalid value '{}' for '{}'; possible values: {}", shown_text(value),
                           option.long_name, fmt::join(option.possible_values, ", "));
      case ValueError::Kind::Unparsable:
        break;
    }
    return fmt::format("invalid value '{}' for '{}': {}", shown_text(value), option.long_name,
                       error.reason);
  }

  // A configuration file is no usage error: its message stands alone.
  static CliExit file_error(std::string_view message) {
    return CliExit{kUsageStatus, "", fmt::format("error: {}\n", message)};
  }

  // Lists the options a file may set, in grammar order, each with its source. A repeatable option
  // given twice yields two entries; one not given yields its default, "false" for a switch, or no
  // value when it has no default.
  std::vector<Setting> settings(const CommandDef& command) const {
    std::vector<Setting> out;
    for (size_t k = 0; k < command.options.size(); ++k) {
      const OptionDef& option = command.options[k];
      if (!option.settable_in_file()) continue;
      if (!given_values_[k].empty()) {
        out.insert(out.end(), given_values_[k].begin(), given_values_[k].end());
        continue;
      }
      std::optional<std::string> value = option.default_text;
      if (!option.takes_value()) value = "false";
      out.push_back({option.long_name, value, SettingSource::Default});
    }
    return out;
  }

  // The rules between the options given: conflicts first, named in the
  // order they were typed, then whatever is missing (left-out required
  // options not excused by another, and the options a given one needs).
  std::optional<CliExit> check_rules(const CommandDef& command, const std::vector<bool>& seen) {
    // Works on `seen` and given_order_ alone and never looks at the record, so it cannot tell
    // which value an option was given.
    const std::vector<OptionDef>& options = command.options;
    auto given = [&](const std::string& long_name) -> bool {
      for (size_t k = 0; k < options.size(); ++k) {
        if (options[k].named() && options[k].long_name == long_name) return seen[k];
      }
      return false;
    };
    // A conflict may be declared on either of the two options, so callers ask in both directions.
    auto lists = [](const OptionDef& o, const OptionDef& other) {
      return std::ranges::find(o.conflicts_with, other.long_name) != o.conflicts_with.end();
    };
    for (size_t i = 0; i < given_order_.size(); ++i) {
      // Starting at i + 1 visits each pair once with the earlier option first. A repeatable option
      // typed twice also meets itself here, which passes unless it lists itself as a conflict.
      for (size_t j = i + 1; j < given_order_.size(); ++j) {
        const OptionDef& first = options[given_order_[i]];
        const OptionDef& second = options[given_order_[j]];
        if (lists(first, second) || lists(second, first)) {
          return usage_error(&command, fmt::format("the argument '{}' cannot be used with '{}'",
                                                   first.display(), second.display()));
        }
      }
    }

    std::vector<const OptionDef*> missing;
    // Compares addresses, which hold because the options vector does not change during parsing. An
    // option needed by two others is thus named once.
    auto name_missing = [&](const OptionDef& option) {
      if (std::ranges::find(missing, &option) == missing.end()) missing.push_back(&option);
    };
    for (size_t k = 0; k < options.size(); ++k) {
      const OptionDef& option = options[k];
      // One given option out of required_unless is enough to excuse this one.
      if (option.required && !seen[k] && !std::ranges::any_of(option.required_unless, given)) {
        name_missing(option);
      }
      if (!seen[k]) continue;
      for (const OptionDef& other : options) {
        if (std::ranges::find(option.requires_options, other.long_name) !=
                option.requires_options.end() &&
            !given(other.long_name)) {
          name_missing(other);
        }
      }
    }
    // Everything missing is gathered first, so one message names it all.
    if (missing.empty()) return std::nullopt;
    std::string message = "the following required arguments were not provided:";
    for (const OptionDef* option : missing) message += "\n  " + option->display();
    return usage_error(&command, message);
  }

  // Handles the option word at args_[i], which starts with "-"; advances `i`
  // past a value taken from the next word. Returns an exit when parsing ends.
  std::optional<CliExit> take_option(const std::vector<OptionDef>& options,
                                     const CommandDef* command, Command* record,
                                     std::vector<bool>& seen, size_t& i) {
    // `command` and `record` are null for options ahead of the subcommand; `options` and `seen`
    // must belong together, as one index serves both.
    const std::string& arg = args_[i];
    if (arg.starts_with("--")) {
      std::string_view body = std::string_view(arg).substr(2);
      size_t eq = body.find('=');
      // "--format=raw" splits at the "=" into "format" and "raw". Without one, `eq` is npos and
      // substr takes the whole body as the name.
      std::string_view name = body.substr(0, eq);
      auto it = std::find_if(options.begin(), options.end(),
                             [&](const OptionDef& o) { return o.named() && o.long_name == name; });
      if (it == options.end()) return unexpected(command, arg);
      size_t index = static_cast<size_t>(it - options.begin());
      if (!it->takes_value()) {
        // A flag takes no value, so even "=true" after it is refused; only the configuration file
        // spells switches that way.
        if (eq != std::string_view::npos) return unexpected(command, arg);
        return act(*it, command, record, seen, index);
      }
      // Empty optional and empty text differ: "--format=" supplies an empty value, while
      // "--format" makes set_value look at the next word.
      std::optional<std::string_view> inline_value;
      if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);
      return set_value(*it, command, record, seen, index, inline_value, i);
    }

    // A cluster of short options: flags, possibly ending in one that takes
    // the rest of the word (after an optional "=") as its value.
    for (size_t pos = 1; pos < arg.size(); ++pos) {
      auto it = std::find_if(options.begin(), options.end(), [&](const OptionDef& o) {
        // A short_name of 0 marks an option that has only its long form.
        return o.short_name != 0 && o.short_name == arg[pos];
      });
      if (it == options.end()) return unexpected(command, arg);
      size_t index = static_cast<size_t>(it - options.begin());
      if (!it->takes_value()) {
        // Flags act as they are met, so one that asks for help ends parsing before the letters
        // after it are looked at.
        if (auto exit = act(*it, command, record, seen, index)) return exit;
        continue;
      }
      std::optional<std::string_view> inline_value;
      if (pos + 1 < arg.size()) {
        // If "o" takes a value, "-oraw" and "-o=raw" both give "raw". For "-o=" the start equals
        // the word's length, which substr accepts and turns into an empty value.
        size_t start = arg[pos + 1] == '=' ? pos + 2 : pos + 1;
        inline_value = std::string_view(arg).substr(start);
      }
      return set_value(*it, command, record, seen, index, inline_value, i);
    }
    return std::nullopt;
  }

  // A word that is no option fills the first positional argument not yet given.
  std::optional<CliExit> take_positional(const CommandDef& command, Command& record,
                                         std::vector<bool>& seen, const std::string& arg) {
    for (size_t k = 0; k < command.options.size(); ++k) {
      const OptionDef& option = command.options[k];
      // A filled argument is passed over even if it is repeatable, so a word beyond the last free
      // one is unexpected.
      if (!option.positional || seen[k]) continue;
      if (auto error = option.assign(record, arg))
        return value_error(&command, option, arg, *error);
      seen[k] = true;
      given_order_.push_back(k);
      // The first file named wins. It is only noted here and read once all words are done.
      if (option.names_config_file && !config_path_) config_path_ = arg;
      return std::nullopt;
    }
    return unexpected(&command, arg);
  }

  // Carries out an option without a value. Help and version return an exit at once, so words after
  // them go unchecked, while an error in an earlier word has already won.
  std::optional<CliExit> act(const OptionDef& option, const CommandDef* command, Command* record,
                             std::vector<bool>& seen, size_t index) {
    switch (option.action) {
      case FlagAction::Help:
        return help(command);
      case FlagAction::Version:
        return CliExit{0, fmt::format("{} {}\n", grammar_.name, grammar_.version), ""};
      case FlagAction::None:
        break;
    }
    if (seen[index]) return repeated(command, option);
    seen[index] = true;
    // Without a command the index belongs to the grammar's own options. Recording it would mix it
    // up with the subcommand's indices, and given_values_ has no slots yet.
    if (command != nullptr) {
      given_order_.push_back(index);
      given_values_[index].push_back({option.long_name, "true", SettingSource::CommandLine});
    }
    // A switch: its presence is its value.
    if (option.assign && record != nullptr) (void)option.assign(*record, {});
    return std::nullopt;
  }

  // `inline_value` is the text attached to the option word, if any. The value is stored through
  // `record` unconditionally, so options ahead of the subcommand, which come with a null record,
  // have to be flags.
  std::optional<CliExit> set_value(const OptionDef& option, const CommandDef* command,
                                   Command* record, std::vector<bool>& seen, size_t index,
                                   std::optional<std::string_view> inline_value, size_t& i) {
    if (seen[index] && !option.repeatable) return repeated(command, option);
    std::string_view value;
    if (inline_value) {
      // Attached text skips the looks_like_option test, so "--format=-x" can pass a value that
      // would be refused as a separate word.
      value = *inline_value;
    } else if (i + 1 < args_.size() && !looks_like_option(args_[i + 1])) {
      // Advances the caller's index, so its loop does not read the value again as a word of its
      // own.
      value = args_[++i];
    } else {
      return usage_error(command, fmt::format("a value is required for '{}' but none was supplied",
                                              option.display()));
    }
    if (auto error = option.assign(*record, value))
      return value_error(command, option, value, *error);
    // Marked only after the conversion succeeded. For a repeatable option each use adds another
    // entry to both lists below.
    seen[index] = true;
    if (command != nullptr) {
      given_order_.push_back(index);
      given_values_[index].push_back(
          {option.long_name, std::string(value), SettingSource::CommandLine});
      if (option.names_config_file && !config_path_) config_path_ = std::string(value);
    }
    return std::nullopt;
  }

  // A null command gives the overview page.
  CliExit help(const CommandDef* command) const {
    return CliExit{0, help_page(grammar_, command, program_, width_), ""};
  }

  CliExit repeated(const CommandDef* command, const OptionDef& option) const {
    return usage_error(
        command, fmt::format("the argument '{}' cannot be used multiple times", option.display()));
  }

  CliExit unexpected(const CommandDef* command, std::string_view arg) const {
    // Option words arrive here unchecked, so the text is tested before it is quoted in a message.
    if (!is_valid_utf8(arg)) return invalid_utf8(command);
    return usage_error(command, fmt::format("unexpected argument '{}' found", arg));
  }

  CliExit invalid_utf8(const CommandDef* command) const {
    return usage_error(command, "invalid UTF-8 was detected in one or more arguments");
  }

  // Counterpart of value_sentence for typed values: it names the option by its display() form and
  // adds the usage line.
  CliExit value_error(const CommandDef* command, const OptionDef& option, std::string_view value,
                      const ValueError& error) const {
    switch (error.kind) {
      case ValueError::Kind::InvalidUtf8:
        return invalid_utf8(command);
      case ValueError::Kind::NotPossible:
        return usage_error(
            command, fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                                 option.display(), fmt::join(option.possible_values, ", ")));
      case ValueError::Kind::Unparsable:
        break;
    }
    return usage_error(command, fmt::format("invalid value '{}' for '{}': {}", value,
                                            option.display(), error.reason));
  }

  // The usage line is that of `command`, or of the program as a whole when it is null.
  CliExit usage_error(const CommandDef* command, std::string_view message) const {
    return CliExit{kUsageStatus, "",
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                               usage_line(grammar_, command, program_))};
  }

  // Has to stay declared before program_: members are built in declaration order, and program_
  // falls back on grammar_.name. The command and option pointers used while parsing lead into it.
  Grammar grammar_;
  // A reference, so the caller's vector must outlive the parser, and config words can be viewed
  // without copying.
  const std::vector<std::string>& args_;
  size_t width_;
  std::string program_;
  // Indices of the subcommand's options, in the order they were given.
  std::vector<size_t> given_order_;
  // Per option of the subcommand, the values given and where.
  std::vector<std::vector<Setting>> given_values_;
  // The configuration file the command line names, if any.
  std::optional<std::string> config_path_;
};

}  // namespace

// Takes the width from the caller, so the layout of help pages does not depend on a terminal.
CliOutcome parse_command_line(const std::vector<std::string>& args, size_t help_width) {
  return Parser(args, help_width).run();
}

// Standard output's width is used even when the page ends up as error text because no subcommand
// was given.
CliOutcome parse_command_line(const std::vector<std::string>& args) {
  return parse_command_line(args, help_width_for_stdout());
}

}  // namespace auralith
