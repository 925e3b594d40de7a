#pragma once
// The one declaration of the command grammar: subcommands, options, value
// names, defaults, help texts and possible values. Parsing, help pages, usage
// lines and error reports are all derived from it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace auralith {

// Why a value text was refused by its option.
struct ValueError {
  enum class Kind {
    Unparsable,   // "invalid value 'x' for '--opt <OPT>': reason"
    NotPossible,  // not one of the option's possible values
    InvalidUtf8,  // the option needs text and got other bytes
  };
  Kind kind = Kind::Unparsable;
  std::string reason;
};

// What a flag does when it is given; flags here only ever end parsing.
enum class FlagAction { None, Help, Version };

struct OptionDef {
  char short_name = 0;     // 0: long form only
  std::string long_name;   // without the leading "--"
  std::string value_name;  // empty for a flag
  std::string help;
  FlagAction action = FlagAction::None;
  std::optional<std::string> default_text;  // typed default turned into text
  bool required = false;
  // Rules between options, by long name. A required option may be left out
  // when any of `required_unless` is given; it may not be given together
  // with any of `conflicts_with` (checked from either side); and when given
  // it needs every one of `requires_options` given too.
  std::vector<std::string> required_unless;
  std::vector<std::string> conflicts_with;
  std::vector<std::string> requires_options;
  std::vector<std::string> possible_values;
  // A word given without an option name, in declaration order ("<RING_FILE>").
  bool positional = false;
  // May be given more than once, each value adding to a list.
  bool repeatable = false;
  // Names a configuration file whose `name = value` lines give the command's
  // other options (see config_file.h); the command line wins over the file.
  // Every named option without a FlagAction may be set there, except this one.
  bool names_config_file = false;
  // Converts a value text and stores it in the subcommand's argument record.
  std::function<std::optional<ValueError>(Command&, std::string_view)> assign;

  bool takes_value() const { return !value_name.empty(); }
  bool named() const { return !positional; }
  bool settable_in_file() const {
    return named() && action == FlagAction::None && !names_config_file;
  }
  // How messages and usage lines name it: "--count-samples <COUNT_SAMPLES>".
  std::string display() const;
};

// Whether the option of this long name was given on the command line.
using GivenOption = std::function<bool(std::string_view long_name)>;

struct CommandDef {
  std::string name;
  std::string about;
  Command blank;                   // the argument record before any option
  std::vector<OptionDef> options;  // declaration order, help last
  // Runs once every option is in place, defaults included: settles what
  // depends on several options together. Returns a usage error's message.
  std::function<std::optional<std::string>(Command&, const GivenOption&)> finish = {};
  // The command whose options this one takes, as messages name it; empty:
  // this one.
  std::string options_of = {};
};

struct Grammar {
  std::string name;
  std::string version;
  std::string about;
  std::string help_command_about;  // the parser-provided "help" subcommand
  std::vector<OptionDef> options;  // top level: help and version
  std::vector<CommandDef> commands;
};

Grammar command_grammar();

}  // namespace auralith
