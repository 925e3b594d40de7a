#pragma once
// The whole content of a file a test wrote or had the program write, and
// writing one for the program to find.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace auralith::testing {

// Every byte of the file at `path`; empty when it cannot be opened, so a
// missing file shows up as a mismatch in the comparison that follows.
std::string read_file(const std::string& path);
std::vector<uint8_t> read_file_bytes(const std::string& path);

// Replaces the file at `path` with `bytes`.
void write_file(const std::string& path, std::string_view bytes);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace auralith::testing
