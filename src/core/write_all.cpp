/*
 * Loops over write(2) until the buffer is used up or a real error occurs.
 */
#include "core/write_all.h"

#include <cerrno>

#include <unistd.h>

namespace auralith {

Result<void, int> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // Drops what was taken: after 300 of 1000 bytes, the next call offers the remaining 700.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void, int> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace auralith
