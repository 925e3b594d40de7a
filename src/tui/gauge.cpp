/*
 * Paints the bar over the whole area first, then overwrites part of the middle row with the label,
 * whose cells choose their colours by the same fill boundary.
 */
#include "tui/gauge.h"

#include <cmath>

namespace auralith::tui {

void Gauge::render(CellBuffer& buffer, Rect area) const {
  if (area.empty()) return;
  double r = std::isnan(ratio) ? 0.0 : std::fmin(std::fmax(ratio, 0.0), 1.0);
  // Rounds down: a ratio of 0.99 over 10 columns fills 9.
  const uint32_t filled = static_cast<uint32_t>(std::floor(r * area.width));
  for (uint32_t y = area.y; y < area.bottom(); ++y) {
    for (uint32_t i = 0; i < area.width; ++i) {
      buffer.set(static_cast<uint16_t>(area.x + i), static_cast<uint16_t>(y),
                 i < filled ? U'█' : U' ', style);
    }
  }
  // Measure the label by drawing it into a scratch row, then centre it.
  CellBuffer scratch(Size{area.width, 1});
  const uint16_t label_width = scratch.set_string(0, 0, label, style, area.width);
  const uint16_t start = static_cast<uint16_t>((area.width - label_width) / 2);
  // An even height takes the lower of the two middle rows: height 4 gives offset 2.
  const uint16_t row = static_cast<uint16_t>(area.y + area.height / 2);
  const Style swapped{style.bg, style.fg, style.bold};
  for (uint16_t i = 0; i < label_width; ++i) {
    const uint32_t col = uint32_t{start} + i;
    const Cell& c = scratch.at(i, 0);
    buffer.set(static_cast<uint16_t>(area.x + col), row, c.symbol, col < filled ? swapped : style);
  }
}

}  // namespace auralith::tui
