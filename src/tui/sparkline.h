#pragma once
// A sparkline: one bar per column from the first value, as many as fit. Each
// bar is value x height x 8 / max eighths of a cell tall, max being the
// largest of all the values, drawn or not (all bars 0 when it is 0); bars
// are drawn bottom up with the nine symbols blank ▁ ▂ ▃ ▄ ▅ ▆ ▇ █.

#include <cstdint>
#include <span>

#include "tui/cell_buffer.h"

namespace auralith::tui {

struct Sparkline {
  std::span<const uint64_t> data;
  Style style;

  void render(CellBuffer& buffer, Rect area) const;
};

}  // namespace auralith::tui
