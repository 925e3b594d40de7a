#include "tui/hangup.h"

#include <termios.h>

#include <cerrno>

namespace auralith::tui {

bool terminal_hung_up(int fd) {
  // A hung-up terminal fails even this query with EIO; files and pipes fail
  // it with ENOTTY.
  termios t{};
  return ::tcgetattr(fd, &t) != 0 && errno == EIO;
}

}  // namespace auralith::tui
