#pragma once
// A bordered box: plain single-line borders on all four sides and a title
// written into the top border from its second cell. Returns the inner area.

#include <string_view>

#include "tui/cell_buffer.h"

namespace auralith::tui {

Rect render_block(CellBuffer& buffer, Rect area, std::string_view title, Style style = {});

}  // namespace auralith::tui
