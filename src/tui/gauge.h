#pragma once
// A horizontal gauge: the first ratio x width cells of every row are filled
// (█ in the gauge's foreground on its background), the rest blank in the
// gauge's style. The label is centred on the middle row; each label cell over
// a filled cell is drawn with the gauge's foreground and background swapped,
// so it stays readable, and keeps the gauge's colours elsewhere.

#include <string>

#include "tui/cell_buffer.h"

namespace auralith::tui {

struct Gauge {
  double ratio = 0.0;  // 0.0 .. 1.0; anything else is clamped
  std::string label;
  Style style;

  void render(CellBuffer& buffer, Rect area) const;
};

}  // namespace auralith::tui
