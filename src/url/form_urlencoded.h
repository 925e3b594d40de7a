#pragma once
// application/x-www-form-urlencoded parsing: turns a URL query into its
// ordered list of (name, value) pairs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auralith {

// Splits at '&' (empty pieces skipped) and each piece at its first '='; '+'
// becomes a space, %XX escapes become bytes, and the bytes are read as UTF-8
// with every ill-formed sequence replaced by U+FFFD. Never fails.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace auralith
