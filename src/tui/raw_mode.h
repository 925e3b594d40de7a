#pragma once
// RawMode: the terminal's input switched to raw mode (no line editing, no
// echo, no signal keys, no output post-processing) while the object lives;
// the saved settings come back when it is disabled or destroyed.

#include <termios.h>

#include "core/result.h"

namespace auralith::tui {

class RawMode {
 public:
  static Result<RawMode> enable(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Puts the saved settings back; later calls do nothing.
  Status disable();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}

  int fd_ = -1;  // -1 once disabled or moved from
  termios saved_{};
};

}  // namespace auralith::tui
