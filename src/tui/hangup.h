#pragma once
// Whether a terminal has been hung up: its window closed, the ssh session
// dropped. The kernel then answers every request on the descriptor with EIO,
// and nothing written there reaches anybody; callers stop drawing and take it
// as the user having left rather than as a failure.

namespace auralith::tui {

// True only for a terminal that was hung up; false for a live terminal and
// for anything that is not a terminal (a file, a pipe, /dev/null).
bool terminal_hung_up(int fd);

}  // namespace auralith::tui
