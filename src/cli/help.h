#pragma once
// Help pages and usage lines, derived from the grammar and laid out for a
// given width in columns.

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/grammar.h"

namespace auralith {

// "Usage: {program} read [OPTIONS] --count-samples <COUNT_SAMPLES>";
// `command` null means the top level.
std::string usage_line(const Grammar& grammar, const CommandDef* command, std::string_view program);

// The full page: description, usage, then the Commands and Options sections.
std::string help_page(const Grammar& grammar, const CommandDef* command, std::string_view program,
                      size_t width);

}  // namespace auralith
