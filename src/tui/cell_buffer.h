#pragma once
// CellBuffer: one screen's worth of cells, each a code point and a style.
// Widgets draw into it; the surface compares two of them to find what to write.

#include <string>
#include <string_view>
#include <vector>

#include "tui/geometry.h"
#include "tui/style.h"

namespace auralith::tui {

struct Cell {
  // The code point shown; kContinuation marks the right half of a wide character.
  char32_t symbol = U' ';
  Style style;

  static constexpr char32_t kContinuation = 0;

  bool operator==(const Cell&) const = default;
};

class CellBuffer {
 public:
  CellBuffer() = default;
  explicit CellBuffer(Size size);

  Size size() const { return size_; }
  Rect area() const { return Rect{0, 0, size_.width, size_.height}; }

  // Out-of-range coordinates are ignored by the writers and give a blank cell here.
  const Cell& at(uint16_t x, uint16_t y) const;
  void set(uint16_t x, uint16_t y, char32_t symbol, Style style);

  // Writes UTF-8 text from (x, y), at most `max_width` cells, clipped to the
  // buffer. Control characters show as U+FFFD, zero-width ones are dropped, and
  // a wide character that does not fit whole is left out. Returns the cells used.
  uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, Style style,
                      uint16_t max_width);

  void reset();  // every cell blank with the default style

  // The rows as UTF-8 text, trailing blanks kept; for tests and debugging.
  std::vector<std::string> to_lines() const;

 private:
  Size size_;
  std::vector<Cell> cells_;
};

void append_utf8(std::string& out, char32_t cp);

}  // namespace auralith::tui
