#include "tui/block.h"

namespace auralith::tui {

Rect render_block(CellBuffer& buffer, Rect area, std::string_view title, Style style) {
  if (area.empty()) return Rect{area.x, area.y, 0, 0};
  const uint16_t x0 = area.x;
  const uint16_t y0 = area.y;
  const uint16_t x1 = static_cast<uint16_t>(area.right() - 1);
  const uint16_t y1 = static_cast<uint16_t>(area.bottom() - 1);
  // Bottom before top and right before left: a box squeezed to one row or
  // column still shows its title and its left edge.
  for (uint16_t y = y0; y <= y1; ++y) {
    buffer.set(x1, y, U'│', style);
    buffer.set(x0, y, U'│', style);
  }
  for (uint16_t x = x0; x <= x1; ++x) buffer.set(x, y1, U'─', style);
  buffer.set(x1, y1, U'┘', style);
  buffer.set(x0, y1, U'└', style);
  for (uint16_t x = x0; x <= x1; ++x) buffer.set(x, y0, U'─', style);
  buffer.set(x1, y0, U'┐', style);
  buffer.set(x0, y0, U'┌', style);
  if (area.width > 2) {
    buffer.set_string(static_cast<uint16_t>(x0 + 1), y0, title, style,
                      static_cast<uint16_t>(area.width - 2));
  }
  return area.inner();
}

}  // namespace auralith::tui
