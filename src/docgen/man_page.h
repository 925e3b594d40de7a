#pragma once
// The manual page auralith(1), written in roff from the command grammar: the
// same subcommands, options, value names, defaults and possible values the
// help pages show, so the two cannot drift apart. The build writes it with
// auralith-docgen; nothing at run time needs it.

#include <string>

#include "cli/grammar.h"

namespace auralith {

std::string man_page(const Grammar& grammar);

}  // namespace auralith
