/*
 * Writes the items straight into the buffer and leaves the rows below the last one as they were.
 */
#include "tui/list.h"

namespace auralith::tui {

void List::render(CellBuffer& buffer, Rect area) const {
  for (size_t i = 0; i < items.size() && i < area.height; ++i) {
    buffer.set_string(area.x, static_cast<uint16_t>(area.y + i), items[i], style, area.width);
  }
}

}  // namespace auralith::tui
