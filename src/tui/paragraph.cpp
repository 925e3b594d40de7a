/*
 * Decodes each styled line into glyphs of known width, breaks them into rows when wrapping, and
 * draws the rows downwards until the area is full. Widths count cells, not characters, so a
 * two-cell glyph is neither split by a break nor drawn half over the right edge. An empty line
 * still takes up one row.
 */
#include "tui/paragraph.h"

#include "tui/char_width.h"

namespace auralith::tui {

namespace {

struct Glyph {
  char32_t cp;
  Style style;
  uint16_t width;
};

bool is_blank(char32_t cp) { return cp == U' ' || cp == U'\t'; }

std::vector<Glyph> glyphs_of(const Line& line) {
  std::vector<Glyph> out;
  for (const Span& span : line) {
    const char* p = span.text.data();
    const char* end = p + span.text.size();
    while (p < end) {
      char32_t cp = next_code_point(p, end);
      // Replaced before the control check, so a tab ends up as one blank cell.
      if (cp == U'\t') cp = U' ';
      if (is_control(cp)) cp = 0xfffd;
      int w = char_width(cp);
      // Characters without a width are dropped, as each glyph drawn must occupy a cell of its own.
      if (w > 0) out.push_back(Glyph{cp, span.style, static_cast<uint16_t>(w)});
    }
  }
  return out;
}

using Row = std::vector<Glyph>;

// Works through alternating runs of blanks and non-blanks. At width 4, "ab cd" fills 3 cells with
// "ab " and the two-cell word no longer fits, so "cd" gets the next row.
std::vector<Row> wrap_rows(const std::vector<Glyph>& glyphs, uint32_t width) {
  std::vector<Row> rows(1);
  uint32_t used = 0;
  auto new_row = [&] {
    rows.emplace_back();
    used = 0;
  };
  size_t i = 0;
  while (i < glyphs.size()) {
    size_t j = i;
    bool blank = is_blank(glyphs[i].cp);
    uint32_t w = 0;
    while (j < glyphs.size() && is_blank(glyphs[j].cp) == blank) w += glyphs[j++].width;
    if (blank) {
      // Blanks never start a continuation row, and those that do not fit at
      // the end of a row are the break itself.
      if (rows.size() == 1 || used > 0) {
        for (size_t k = i; k < j && used + glyphs[k].width <= width; ++k) {
          rows.back().push_back(glyphs[k]);
          used += glyphs[k].width;
        }
      }
      if (used + w > width && used > 0) new_row();
    } else {
      // A word moves to a fresh row only if it fits there whole; a longer one starts on the
      // current row and is broken by the loop below.
      if (used + w > width && used > 0 && w <= width) new_row();
      for (size_t k = i; k < j; ++k) {
        if (used + glyphs[k].width > width) {
          if (used == 0) break;  // wider than the whole row
          new_row();
        }
        rows.back().push_back(glyphs[k]);
        used += glyphs[k].width;
      }
    }
    i = j;
  }
  // Drops a row that was opened by trailing blanks, but keeps a lone empty row so that a blank
  // line has height.
  if (rows.size() > 1 && rows.back().empty()) rows.pop_back();
  return rows;
}

void draw_row(CellBuffer& buffer, const Row& row, uint16_t x, uint16_t y, uint32_t width) {
  uint32_t used = 0;
  for (const Glyph& g : row) {
    if (used + g.width > width) break;
    buffer.set(static_cast<uint16_t>(x + used), y, g.cp, g.style);
    if (g.width == 2)
      buffer.set(static_cast<uint16_t>(x + used + 1), y, Cell::kContinuation, g.style);
    used += g.width;
  }
}

}  // namespace

void Paragraph::render(CellBuffer& buffer, Rect area) const {
  if (area.empty()) return;
  uint32_t y = area.y;
  for (const Line& line : lines) {
    std::vector<Glyph> glyphs = glyphs_of(line);
    std::vector<Row> rows = wrap ? wrap_rows(glyphs, area.width) : std::vector<Row>{glyphs};
    for (const Row& row : rows) {
      if (y >= area.bottom()) return;
      draw_row(buffer, row, area.x, static_cast<uint16_t>(y), area.width);
      ++y;
    }
  }
}

}  // namespace auralith::tui
