#pragma once
// Shell completion scripts for bash and zsh, written from the command grammar:
// subcommands, each one's options, the possible values of an option that has
// them and file names for any other value, so an option added to the grammar
// completes without anyone touching a script. The build writes them with
// auralith-docgen.

#include <string>

#include "cli/grammar.h"

namespace auralith {

// For bash-completion's completions folder: defines _auralith and registers it.
std::string bash_completion(const Grammar& grammar);

// For a folder on zsh's $fpath, as the file `_auralith` (#compdef).
std::string zsh_completion(const Grammar& grammar);

}  // namespace auralith
