/*
 * Scales each value to a height in eighths of a cell, then spends that height row by row from the
 * bottom, at most 8 per cell.
 */
#include "tui/sparkline.h"

#include <algorithm>

namespace auralith::tui {

namespace {

constexpr char32_t kBars[9] = {U' ', U'▁', U'▂', U'▃', U'▄', U'▅', U'▆', U'▇', U'█'};

}  // namespace

void Sparkline::render(CellBuffer& buffer, Rect area) const {
  if (area.empty() || data.empty()) return;
  const size_t bars = std::min<size_t>(area.width, data.size());
  const uint64_t max = *std::max_element(data.begin(), data.end());
  for (size_t i = 0; i < bars; ++i) {
    // Entries are small (0..1000 for the dashboard); widen to keep any value exact.
    unsigned __int128 eighths =
        max == 0 ? 0 : static_cast<unsigned __int128>(data[i]) * area.height * 8 / max;
    // Value 5 with max 8 and height 2 gives 5 * 2 * 8 / 8 = 10 eighths: 8 for the bottom cell, 2
    // for the one above.
    for (uint32_t row = 0; row < area.height; ++row) {
      const uint16_t y = static_cast<uint16_t>(area.bottom() - 1 - row);
      const unsigned __int128 level = eighths > 8 ? 8 : eighths;
      buffer.set(static_cast<uint16_t>(area.x + i), y, kBars[static_cast<size_t>(level)], style);
      eighths -= level;
    }
  }
}

}  // namespace auralith::tui
