#include "docgen/man_page.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "cli/help.h"

namespace auralith {

namespace {

// Text as roff shows it literally: a backslash is \e, a hyphen \- (so an
// option copied from the page is typed with the minus sign it needs), any
// other non-ASCII character its Unicode escape, and a line never starts with
// a control character.
std::string roff(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c < 0x80) {
      if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) out += "\\&";
      out += static_cast<char>(c);
    } else {
      // A UTF-8 sequence; the grammar's texts are valid UTF-8.
      int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      uint32_t code = c & (0x3F >> extra);
      for (int k = 0; k < extra && i + 1 < text.size(); ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
      }
      out += fmt::format("\\[u{:04X}]", code);
    }
  }
  return out;
}

// "auralith read [OPTIONS] --count-samples <COUNT_SAMPLES>", as help writes it.
std::string synopsis(const Grammar& grammar, const CommandDef* command) {
  std::string line = usage_line(grammar, command, grammar.name);
  constexpr std::string_view kPrefix = "Usage: ";
  if (line.starts_with(kPrefix)) line.erase(0, kPrefix.size());
  return line;
}

// One option as a tagged paragraph: "-o, --output <OUTPUT>" in bold with its
// value name in italics, then its help with the annotations help adds.
std::string option_entry(const OptionDef& o) {
  std::string tag;
  if (o.positional) {
    tag = fmt::format("\\fI{}\\fR", roff(o.value_name));
  } else {
    if (o.short_name) tag = fmt::format("\\fB\\-{}\\fR, ", o.short_name);
    tag += fmt::format("\\fB\\-\\-{}\\fR", roff(o.long_name));
    if (o.takes_value()) tag += fmt::format(" \\fI{}\\fR", roff(o.value_name));
  }
  std::string body = roff(o.help);
  if (o.default_text) body += fmt::format(" [default: {}]", roff(*o.default_text));
  if (!o.possible_values.empty()) {
    body += " [possible values: ";
    for (size_t i = 0; i < o.possible_values.size(); ++i) {
      if (i > 0) body += ", ";
      body += roff(o.possible_values[i]);
    }
    body += ']';
  }
  return fmt::format(".TP\n{}\n{}\n", tag, body);
}

}  // namespace

std::string man_page(const Grammar& grammar) {
  std::string out;
  out += fmt::format(".TH {} 1 \"\" \"{} {}\" \"User Commands\"\n", "AURALITH", roff(grammar.name),
                     roff(grammar.version));
  out += ".SH NAME\n";
  out += fmt::format("{} \\- {}\n", roff(grammar.name), roff(grammar.about));

  out += ".SH SYNOPSIS\n.nf\n";
  for (const CommandDef& c : grammar.commands) out += roff(synopsis(grammar, &c)) + '\n';
  out += fmt::format("{} help [COMMAND]\n", roff(grammar.name));
  for (const OptionDef& o : grammar.options) {
    out += fmt::format("{} \\-\\-{}\n", roff(grammar.name), roff(o.long_name));
  }
  out += ".fi\n";

  out += ".SH DESCRIPTION\n";
  out += roff(grammar.about) + ".\n";
  out += ".PP\n";
  out += fmt::format(
      "Each command has its own options, listed below; \\fB{0} \\fICOMMAND\\fB \\-\\-help\\fR "
      "prints the same list.\n",
      roff(grammar.name));

  out += ".SH OPTIONS\n";
  for (const OptionDef& o : grammar.options) out += option_entry(o);

  out += ".SH COMMANDS\n";
  for (const CommandDef& c : grammar.commands) {
    out += fmt::format(".SS {}\n", roff(c.name));
    out += fmt::format(".B {}\n", roff(synopsis(grammar, &c)));
    out += ".PP\n" + roff(c.about) + ".\n";
    for (const OptionDef& o : c.options) out += option_entry(o);
  }
  out += ".SS help\n";
  out += fmt::format(".B {} help\n.RI [ COMMAND ]\n", roff(grammar.name));
  out += ".PP\n" + roff(grammar.help_command_about) + ".\n";

  out += ".SH EXIT STATUS\n";
  out += ".TP\n0\nThe command did what it was asked.\n";
  out += ".TP\n1\nIt failed; standard error says why, starting with \\(lqError:\\(rq.\n";
  out += ".TP\n2\nThe command line was not understood; standard error shows the usage.\n";

  out += ".SH SEE ALSO\n";
  out += ".BR systemctl (1),\n.BR systemd.service (5)\n";
  return out;
}

}  // namespace auralith
