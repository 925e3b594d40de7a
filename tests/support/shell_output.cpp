/*
 * Runs a command line through popen, with standard error merged or dropped by an appended
 * redirection, and builds the program lookup on top of that.
 */
#include "support/shell_output.h"

#include <cstdio>

namespace auralith::testing {

std::string shell_output(const std::string& cmd, Stderr stderr_mode) {
  std::string out;
  const std::string redirect = stderr_mode == Stderr::Capture ? " 2>&1" : " 2>/dev/null";
  FILE* f = ::popen((cmd + redirect).c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

bool have_program(const std::string& program) {
  // echo runs only if command -v succeeds, so non-empty output means the program was found.
  return !shell_output("command -v " + program + " >/dev/null && echo yes").empty();
}

}  // namespace auralith::testing
