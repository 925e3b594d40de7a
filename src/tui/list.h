#pragma once
// A plain list: one item per row from the top, cut at the area's edges, no selection.

#include <string>
#include <vector>

#include "tui/cell_buffer.h"

namespace auralith::tui {

struct List {
  std::vector<std::string> items;
  Style style;

  void render(CellBuffer& buffer, Rect area) const;
};

}  // namespace auralith::tui
