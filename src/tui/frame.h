#pragma once
// Frame: what a drawing callback gets: the full area and the buffer to draw into.

#include "tui/cell_buffer.h"

namespace auralith::tui {

class Frame {
 public:
  explicit Frame(CellBuffer& buffer) : buffer_(buffer) {}

  Rect area() const { return buffer_.area(); }
  CellBuffer& buffer() { return buffer_; }

 private:
  CellBuffer& buffer_;
};

}  // namespace auralith::tui
