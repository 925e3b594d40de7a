/*
 * Reads and writes whole files in binary mode, with the byte vector versions built on the string
 * ones.
 */
#include "support/read_file.h"

#include <fstream>
#include <sstream>

namespace auralith::testing {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // For an empty or unopened file this sets only the stream's fail state, and str() is still
  // empty.
  s << in.rdbuf();
  return s.str();
}

std::vector<uint8_t> read_file_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void write_file(const std::string& path, std::string_view bytes) {
  // Opening truncates; the temporary's destruction closes the file before returning.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace auralith::testing
