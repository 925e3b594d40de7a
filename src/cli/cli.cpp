#include "cli/cli.h"

namespace auralith {

CliOutcome parse_command_line(const std::vector<std::string>&) {
  return CliExit{2, "", "error: the command line parser is not built yet\n"};
}

}  // namespace auralith
