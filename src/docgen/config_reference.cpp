/*
 * Builds the reference by appending to one string: a fixed preamble, then one block for each
 * option that a file may set. Prose goes through comment_lines, which wraps it, while the closing
 * name and value line of a block is appended as it is, however long. Whether a default can stand
 * alone decides both what the notes say and which form that closing line takes.
 */
#include "docgen/config_reference.h"

#include <fmt/format.h>

#include <cctype>
#include <string_view>

namespace auralith {

namespace {

// Counted in bytes with the leading "# " included, so a multi-byte UTF-8 character uses up more
// than one.
constexpr size_t kWidth = 78;

// `text` as "# " comment lines of at most kWidth columns, broken at spaces.
std::string comment_lines(std::string_view text) {
  std::string out;
  std::string line = "#";
  while (!text.empty()) {
    size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (word.empty()) continue;
    // A line of 70 bytes still takes a 7-byte word (70 + 1 + 7 = 78), but an 8-byte one starts a
    // new line. The first test lets a word longer than the width stand uncut on its own line
    // instead of leaving a bare "#" above it.
    if (line.size() > 1 && line.size() + 1 + word.size() > kWidth) {
      out += line + '\n';
      line = "#";
    }
    line += ' ';
    line += word;
  }
  return out + line + '\n';
}

// Gives "a", "a and b" or "a, b and c", and an empty string for no names.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::string config_reference(const Grammar& grammar, const CommandDef& command) {
  std::string out = comment_lines(
      fmt::format("{}.conf: the options of `{} {}`, read by `{} {} --config FILE`.", grammar.name,
                  grammar.name, command.name, grammar.name, command.name));
  out += "#\n";
  out += comment_lines(
      "One option per line, `name = value`: the option's long name without the dashes. Spaces "
      "around the name and the value do not count; the value is the rest of the line as it "
      "stands, with no quotes or escapes. A line starting with # is a comment; a # after a "
      "value belongs to the value. A switch is written `name = true` or `name = false`. An "
      "option that may be repeated takes one line per value. A relative path is taken from "
      "the working directory of the service, as on the command line.");
  out += "#\n";
  out += comment_lines(fmt::format(
      "An option on the command line wins over the file. `{} config check FILE` checks a "
      "file; `{} config show --config FILE` prints the settings it gives and where each comes "
      "from.",
      grammar.name, grammar.name));
  out += "#\n";
  out += comment_lines(
      "Every line below is a comment: the lines \"#name = value\" hold the defaults; remove the "
      "# to change one.");
  for (const OptionDef& o : command.options) {
    if (!o.settable_in_file()) continue;
    out += "\n";
    out += comment_lines(o.help);
    std::optional<std::string> value = o.default_text;
    // A switch is off until given, so "false" replaces whatever default_text holds.
    if (!o.takes_value()) value = "false";
    const std::string form = o.takes_value() ? fmt::format("<{}>", o.value_name) : "true";
    std::vector<std::string> notes;
    if (!o.possible_values.empty()) notes.push_back("one of " + joined(o.possible_values));
    if (o.repeatable) notes.push_back("one line per value");
    if (!o.requires_options.empty()) notes.push_back("needs " + joined(o.requires_options));
    if (!o.conflicts_with.empty()) notes.push_back("not with " + joined(o.conflicts_with));
    const bool stands_alone = value && o.requires_options.empty();
    // A default that stands alone shows in the closing line, so the notes repeat it only in the
    // other cases. It goes in front: a switch that needs "cert" reads "Default false; needs cert."
    if (!stands_alone) {
      notes.insert(notes.begin(),
                   value ? fmt::format("default {}", *value) : std::string("not set by default"));
    }
    if (!notes.empty()) {
      std::string sentence = fmt::format("{}", fmt::join(notes, "; ")) + ".";
      sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
      out += comment_lines(sentence);
    }
    if (stands_alone) {
      out += fmt::format("#{} = {}\n", o.long_name, *value);
    } else {
      out += fmt::format("# {} = {}\n", o.long_name, value ? *value : form);
    }
  }
  return out;
}

}  // namespace auralith
