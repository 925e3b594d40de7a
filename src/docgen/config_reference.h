#pragma once
// The commented reference of serve's configuration file, written from the
// grammar like the manual page: every option serve takes in a file, with its
// help and its default, each line a comment. Installed as the default
// /etc/auralith/auralith.conf, so the file a service starts with documents
// itself and reads as empty.

#include <string>

#include "cli/grammar.h"

namespace auralith {

// Every option of `command` that a file may set (OptionDef::settable_in_file)
// in declaration order. A default that stands alone is the line "#name =
// value", so removing the '#' sets it; an option without a default, and one
// that needs another, shows its form in a comment "# name = <VALUE>" under a
// line that says why.
std::string config_reference(const Grammar& grammar, const CommandDef& command);

}  // namespace auralith
