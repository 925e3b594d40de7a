#pragma once
// Running a shell command from a test and keeping what it printed: the
// suites that check their files with independent programs (sox, flac,
// sndfile-info) ask them through this.

#include <string>

namespace auralith::testing {

enum class Stderr { Discard, Capture };

// What `cmd` wrote on standard output (and standard error, when captured);
// empty when it could not be started.
std::string shell_output(const std::string& cmd, Stderr stderr_mode = Stderr::Discard);

// Whether `program` is on the PATH.
bool have_program(const std::string& program);

}  // namespace auralith::testing
