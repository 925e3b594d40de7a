#pragma once
// TerminalBackend: the narrow outside interface of a drawing surface: the
// screen size and a byte sink. The real one is a terminal file descriptor;
// tests and benchmarks use one that keeps the bytes in memory.

#include <string_view>

#include "core/result.h"
#include "tui/geometry.h"

namespace auralith::tui {

class TerminalBackend {
 public:
  virtual ~TerminalBackend() = default;

  virtual Result<Size> size() = 0;
  // May buffer; the bytes reach the terminal by flush() at the latest.
  virtual Status write(std::string_view bytes) = 0;
  virtual Status flush() = 0;
};

}  // namespace auralith::tui
