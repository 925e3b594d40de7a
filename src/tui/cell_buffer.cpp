/*
 * Stores the screen as one row-major array of cells and writes text into it. A wide character
 * takes two cells, its code point and then kContinuation. set_string() lays out such pairs through
 * set(), which blanks the other half when one is overwritten, and to_lines() skips the
 * continuation cells.
 */
#include "tui/cell_buffer.h"

#include "tui/char_width.h"

namespace auralith::tui {

CellBuffer::CellBuffer(Size size)
    : size_(size), cells_(static_cast<size_t>(size.width) * size.height) {}

const Cell& CellBuffer::at(uint16_t x, uint16_t y) const {
  // Static, so the reference handed out for an out-of-range cell stays valid after the return.
  static const Cell kBlank;
  if (x >= size_.width || y >= size_.height) return kBlank;
  return cells_[static_cast<size_t>(y) * size_.width + x];
}

void CellBuffer::set(uint16_t x, uint16_t y, char32_t symbol, Style style) {
  if (x >= size_.width || y >= size_.height) return;
  Cell* row = &cells_[static_cast<size_t>(y) * size_.width];
  // Never leave half of a wide character behind: it would shift the rest of the row.
  if (row[x].symbol == Cell::kContinuation && x > 0) row[x - 1].symbol = U' ';
  // When a wide character replaces another, this blanks the old right half first, so the
  // kContinuation write that follows finds none there and leaves the new left half alone.
  if (symbol != Cell::kContinuation && x + 1 < size_.width &&
      row[x + 1].symbol == Cell::kContinuation) {
    row[x + 1].symbol = U' ';
  }
  row[x] = Cell{symbol, style};
}

uint16_t CellBuffer::set_string(uint16_t x, uint16_t y, std::string_view text, Style style,
                                uint16_t max_width) {
  if (y >= size_.height || x >= size_.width) return 0;
  // The check above keeps x below the width, so the subtraction stays positive.
  uint32_t limit = std::min<uint32_t>(max_width, size_.width - x);
  uint32_t used = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && used < limit) {
    char32_t cp = next_code_point(p, end);
    if (is_control(cp)) cp = 0xfffd;
    int w = char_width(cp);
    if (w == 0) continue;
    // Stops instead of skipping ahead: with a limit of 3, two wide characters give one drawn and 2
    // returned.
    if (used + static_cast<uint32_t>(w) > limit) break;
    set(static_cast<uint16_t>(x + used), y, cp, style);
    if (w == 2) set(static_cast<uint16_t>(x + used + 1), y, Cell::kContinuation, style);
    used += static_cast<uint32_t>(w);
  }
  return static_cast<uint16_t>(used);
}

void CellBuffer::reset() {
  for (auto& c : cells_) c = Cell{};
}

// The lead byte takes the highest bits and each following byte six more: U+2500 becomes E2 94 80.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::vector<std::string> CellBuffer::to_lines() const {
  std::vector<std::string> lines;
  for (uint16_t y = 0; y < size_.height; ++y) {
    std::string line;
    for (uint16_t x = 0; x < size_.width; ++x) {
      char32_t s = at(x, y).symbol;
      // A row with wide characters therefore yields fewer code points than it has cells.
      if (s != Cell::kContinuation) append_utf8(line, s);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace auralith::tui
