#include "support/read_file.h"

#include <fstream>
#include <sstream>

namespace auralith::testing {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace auralith::testing
