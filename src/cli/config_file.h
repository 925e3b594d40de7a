#pragma once
// The text of a configuration file: `name = value` lines, whole-line comments
// starting with '#', blank lines. Only the syntax lives here; which names a
// file may set, and what their values mean, is the grammar's business (see
// cli.cpp), so the serve configuration and the clients' client.conf read the
// same way.
//
// A line is cut at its first '='; the name and the value lose the spaces and
// tabs around them (and a trailing carriage return). Nothing else is
// interpreted: no quotes, no escapes, no comment after a value, so a value
// may hold '#', '=' and quotes as they are.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace auralith {

struct ConfigEntry {
  std::string name;
  std::string value;  // raw bytes of the file
  size_t line = 0;    // counted from 1
};

// The entries of `text` in file order. A line that is neither an entry, a
// comment nor blank is refused with "<shown_path>:<line>: ...".
Result<std::vector<ConfigEntry>, std::string> parse_config_text(std::string_view text,
                                                                std::string_view shown_path);

// The whole file, or "cannot read configuration file '<path>': <reason>".
Result<std::string, std::string> read_config_file(const std::string& path);

// A path or a text from a file as messages show it: valid UTF-8, no control
// character raw, so nothing in a file can reach a terminal as an escape.
std::string shown_text(std::string_view bytes);

}  // namespace auralith
