#include "cli/help.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace auralith {

namespace {

// Help texts under their option start here when they get lines of their own.
constexpr size_t kNextLineIndent = 10;
// Never squeeze a text into fewer columns than this, however narrow the screen.
constexpr size_t kMinTextColumns = 20;

struct Entry {
  std::string left;   // indented name column
  std::string right;  // help text with its annotations
};

// Display columns of a UTF-8 text: one per code point is close enough here.
size_t columns(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Splits `text` at spaces into lines of at most `avail` columns; a single word
// longer than that keeps a line of its own.
std::vector<std::string> wrap(std::string_view text, size_t avail) {
  std::vector<std::string> lines;
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && columns(line) + 1 + columns(word) > avail) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

size_t available(size_t width, size_t indent) {
  return width > indent + kMinTextColumns ? width - indent : kMinTextColumns;
}

void append_wrapped(std::string& out, std::string_view text, size_t indent, size_t width) {
  for (const std::string& line : wrap(text, available(width, indent))) {
    out.append(indent, ' ');
    out += line;
    out += '\n';
  }
}

// Two columns, help texts aligned one step past the longest name; texts too
// long for the width continue under their column.
void append_columns(std::string& out, const std::vector<Entry>& entries, size_t width) {
  size_t column = 0;
  for (const Entry& e : entries) column = std::max(column, columns(e.left) + 2);
  for (const Entry& e : entries) {
    std::vector<std::string> lines = wrap(e.right, available(width, column));
    out += e.left;
    out.append(column - columns(e.left), ' ');
    out += lines.front();
    out += '\n';
    for (size_t i = 1; i < lines.size(); ++i) {
      out.append(column, ' ');
      out += lines[i];
      out += '\n';
    }
  }
}

// Each name on its own line with its text indented below it, entries apart.
void append_next_line(std::string& out, const std::vector<Entry>& entries, size_t width) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += entries[i].left;
    out += '\n';
    append_wrapped(out, entries[i].right, kNextLineIndent, width);
  }
}

bool fits_in_columns(const std::vector<Entry>& entries, size_t width) {
  size_t column = 0;
  for (const Entry& e : entries) column = std::max(column, columns(e.left) + 2);
  return std::all_of(entries.begin(), entries.end(),
                     [&](const Entry& e) { return column + columns(e.right) <= width; });
}

Entry option_entry(const OptionDef& o) {
  Entry e;
  // Long-only options line up with the long names of those that have a short one.
  e.left = o.short_name ? fmt::format("  -{}, --{}", o.short_name, o.long_name)
                        : fmt::format("      --{}", o.long_name);
  if (o.takes_value()) e.left += fmt::format(" <{}>", o.value_name);
  e.right = o.help;
  if (o.default_text) e.right += fmt::format(" [default: {}]", *o.default_text);
  if (!o.possible_values.empty()) {
    e.right += fmt::format(" [possible values: {}]", fmt::join(o.possible_values, ", "));
  }
  return e;
}

}  // namespace

std::string usage_line(const Grammar& grammar, const CommandDef* command,
                       std::string_view program) {
  std::string line = fmt::format("Usage: {}", program);
  if (command == nullptr) {
    if (!grammar.commands.empty()) line += " <COMMAND>";
    return line;
  }
  line += ' ';
  line += command->name;
  bool has_optional = std::any_of(
      command->options.begin(), command->options.end(),
      [](const OptionDef& o) { return o.action == FlagAction::None && !o.required && o.named(); });
  if (has_optional) line += " [OPTIONS]";
  for (const OptionDef& o : command->options) {
    if (o.required && o.named()) line += ' ' + o.display();
  }
  for (const OptionDef& o : command->options) {
    if (o.positional) line += ' ' + (o.required ? o.display() : '[' + o.value_name + ']');
  }
  return line;
}

std::string help_page(const Grammar& grammar, const CommandDef* command, std::string_view program,
                      size_t width) {
  std::string out;
  append_wrapped(out, command ? command->about : grammar.about, 0, width);
  out += '\n';
  out += usage_line(grammar, command, program);
  out += "\n\n";

  if (command == nullptr) {
    std::vector<Entry> commands;
    for (const CommandDef& c : grammar.commands) commands.push_back({"  " + c.name, c.about});
    commands.push_back({"  help", grammar.help_command_about});
    out += "Commands:\n";
    append_columns(out, commands, width);
    out += '\n';
  }

  std::vector<Entry> arguments;
  std::vector<Entry> options;
  for (const OptionDef& o : command ? command->options : grammar.options) {
    if (o.positional) {
      arguments.push_back({"  " + o.display(), o.help});
    } else {
      options.push_back(option_entry(o));
    }
  }
  if (!arguments.empty()) {
    out += "Arguments:\n";
    append_columns(out, arguments, width);
    out += '\n';
  }
  out += "Options:\n";
  if (fits_in_columns(options, width)) {
    append_columns(out, options, width);
  } else {
    append_next_line(out, options, width);
  }
  return out;
}

}  // namespace auralith
