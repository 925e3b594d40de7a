#pragma once
// A left-aligned paragraph of styled lines. Lines too long for the area are
// cut, or with `wrap` broken between words (a word longer than the whole
// width is broken inside); continuation rows start without leading blanks.
// Rows beyond the area's height are not drawn.

#include <vector>

#include "tui/cell_buffer.h"
#include "tui/span.h"

namespace auralith::tui {

struct Paragraph {
  std::vector<Line> lines;
  bool wrap = false;

  void render(CellBuffer& buffer, Rect area) const;
};

}  // namespace auralith::tui
