#pragma once
// The whole content of a file a test wrote or had the program write.

#include <string>

namespace auralith::testing {

// Every byte of the file at `path`; empty when it cannot be opened, so a
// missing file shows up as a mismatch in the comparison that follows.
std::string read_file(const std::string& path);

}  // namespace auralith::testing
