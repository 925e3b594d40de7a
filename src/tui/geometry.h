#pragma once
// Screen geometry in cells: sizes and rectangles, origin at the top left.

#include <algorithm>
#include <cstdint>

namespace auralith::tui {

struct Size {
  uint16_t width = 0;
  uint16_t height = 0;

  bool operator==(const Size&) const = default;
};

struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;

  bool operator==(const Rect&) const = default;

  bool empty() const { return width == 0 || height == 0; }
  uint32_t right() const { return uint32_t{x} + width; }
  uint32_t bottom() const { return uint32_t{y} + height; }

  // The rectangle without a one-cell frame on every side (empty when too small).
  Rect inner() const {
    if (width < 2 || height < 2) return Rect{x, y, 0, 0};
    return Rect{static_cast<uint16_t>(x + 1), static_cast<uint16_t>(y + 1),
                static_cast<uint16_t>(width - 2), static_cast<uint16_t>(height - 2)};
  }
};

}  // namespace auralith::tui
