#include "cli/terminal_width.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace auralith {

namespace {
// Pages that go to a file or a pipe get this many columns.
constexpr size_t kDefaultHelpWidth = 100;
}  // namespace

size_t help_width_for_stdout() {
  winsize size{};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
      size.ws_col > 0) {
    return size.ws_col;
  }
  return kDefaultHelpWidth;
}

}  // namespace auralith
