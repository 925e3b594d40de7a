// Widgets drawn into small buffers, compared row by row.

#include <gtest/gtest.h>

#include "tui/block.h"
#include "tui/gauge.h"
#include "tui/list.h"
#include "tui/paragraph.h"
#include "tui/sparkline.h"

namespace auralith::tui {
namespace {

using Lines = std::vector<std::string>;

template <class Paint>
CellBuffer paint(Size size, Paint&& p) {
  CellBuffer b(size);
  p(b);
  return b;
}

TEST(Block, BordersAndTitle) {
  const struct {
    Size size;
    const char* title;
    Lines rows;
  } cases[] = {
      {{8, 3}, "Title", {"┌Title─┐", "│      │", "└──────┘"}},
      {{6, 3}, "Longer title", {"┌Long┐", "│    │", "└────┘"}},
      {{4, 1}, "Ab", {"┌Ab┐"}},  // squeezed to one row, the title stays
      {{1, 2}, "x", {"┌", "└"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Rect inner{};
    CellBuffer b =
        paint(c.size, [&](CellBuffer& buf) { inner = render_block(buf, buf.area(), c.title); });
    EXPECT_EQ(b.to_lines(), c.rows);
    if (c.size.width >= 2 && c.size.height >= 2) {
      EXPECT_EQ(inner, (Rect{1, 1, static_cast<uint16_t>(c.size.width - 2),
                             static_cast<uint16_t>(c.size.height - 2)}));
    } else {
      EXPECT_TRUE(inner.empty());
    }
  }
}

TEST(Paragraph, CutOrWrap) {
  const Style a{Color::Red, Color::Default, false};
  const Style b{Color::Blue, Color::Default, true};
  const std::vector<Line> text{Line{Span{"Keys ", a}, Span{"one two  three", b}},
                               Line{Span{"x", a}}};
  const struct {
    const char* name;
    bool wrap;
    Size size;
    Lines rows;
  } cases[] = {
      {"cut", false, {9, 3}, {"Keys one ", "x        ", "         "}},
      {"wrap between words, continuation blanks trimmed",
       true,
       {9, 4},
       {"Keys one ", "two      ", "three    ", "x        "}},
      {"a word longer than the row is broken", true, {3, 5}, {"Key", "s  ", "one", "two", "thr"}},
      {"rows beyond the area are dropped", true, {20, 1}, {"Keys one two  three "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CellBuffer buf = paint(c.size, [&](CellBuffer& bb) {
      Paragraph{text, c.wrap}.render(bb, bb.area());
    });
    EXPECT_EQ(buf.to_lines(), c.rows);
  }
  // Each span keeps its style through wrapping.
  CellBuffer buf = paint({9, 4}, [&](CellBuffer& bb) {
    Paragraph{text, true}.render(bb, bb.area());
  });
  EXPECT_EQ(buf.at(0, 0).style, a);
  EXPECT_EQ(buf.at(5, 0).style, b);
  EXPECT_EQ(buf.at(0, 1).style, b);
}

TEST(Gauge, FillAndLabel) {
  const Style s{Color::Cyan, Color::Black, false};
  const Style swapped{Color::Black, Color::Cyan, false};
  const struct {
    double ratio;
    const char* label;
    std::string row;
    std::string inverted;  // 'i' where the cell is drawn with swapped colours
  } cases[] = {
      {0.0, "50%", "   50%    ", "          "},
      {0.5, "50%", "███50%    ", "   ii     "},
      {1.0, "ok", "████ok████", "    ii    "},
      {2.0, "", "██████████", "          "},   // clamped
      {-1.0, "", "          ", "          "},  // clamped
      {0.35, "a label wider", "a label wi", "iii       "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    CellBuffer b = paint({10, 1}, [&](CellBuffer& bb) {
      Gauge{c.ratio, c.label, s}.render(bb, bb.area());
    });
    EXPECT_EQ(b.to_lines()[0], c.row);
    std::string inv;
    for (uint16_t x = 0; x < 10; ++x) {
      inv += b.at(x, 0).style == swapped ? 'i' : ' ';
      if (b.at(x, 0).style != swapped) {
        EXPECT_EQ(b.at(x, 0).style, s);
      }
    }
    EXPECT_EQ(inv, c.inverted);
  }
}

TEST(Gauge, LabelOnTheMiddleRow) {
  CellBuffer b = paint({4, 3}, [](CellBuffer& bb) { Gauge{0.0, "ab", {}}.render(bb, bb.area()); });
  EXPECT_EQ(b.to_lines(), (Lines{"    ", " ab ", "    "}));
}

TEST(Sparkline, EighthsScaledToTheLargestValue) {
  const struct {
    const char* name;
    std::vector<uint64_t> data;
    Size size;
    Lines rows;
  } cases[] = {
      {"nine levels", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {9, 1}, {" ▁▂▃▄▅▆▇█"}},
      {"two rows", {0, 1, 2, 3, 4}, {5, 2}, {"   ▄█", " ▄███"}},
      {"all zero", {0, 0}, {3, 1}, {"   "}},
      {"only the oldest fit; the newest still sets the scale", {4, 8, 16}, {2, 1}, {"▂▄"}},
      {"truncated eighths", {999, 1000}, {2, 1}, {"▇█"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CellBuffer b = paint(c.size, [&](CellBuffer& bb) {
      Sparkline{c.data, {Color::Magenta, Color::Default, false}}.render(bb, bb.area());
    });
    EXPECT_EQ(b.to_lines(), c.rows);
    EXPECT_EQ(b.at(0, 0).style.fg, Color::Magenta);
  }
}

TEST(List, OneItemPerRowCut) {
  CellBuffer b = paint({5, 2}, [](CellBuffer& bb) {
    List{{"first item", "2", "3"}, {}}.render(bb, bb.area());
  });
  EXPECT_EQ(b.to_lines(), (Lines{"first", "2    "}));
}

TEST(CellBuffer, TextWidthsAndUnsafeBytes) {
  const struct {
    const char* name;
    std::string text;
    uint16_t max;
    std::string row;
    uint16_t used;
  } cases[] = {
      {"box and block characters are one cell", "┌─█▁┐", 8, "┌─█▁┐   ", 5},
      {"control characters never reach the screen", "a\x1b[2J\tb", 8,
       "a\xEF\xBF\xBD[2J\xEF\xBF\xBD"
       "b ",
       7},
      {"ill-formed UTF-8 shows U+FFFD", "x\xff\xc3", 8, "x\xEF\xBF\xBD\xEF\xBF\xBD     ", 3},
      {"combining marks take no cell", "e\xCC\x81z", 8, "ez      ", 2},
      {"a wide character takes two cells", "日本", 8, "日本    ", 4},
      {"a wide character that does not fit whole is left out", "a日", 2, "a       ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CellBuffer b(Size{8, 1});
    EXPECT_EQ(b.set_string(0, 0, c.text, {}, c.max), c.used);
    EXPECT_EQ(b.to_lines()[0], c.row);
  }
}

// Overwriting half of a wide character blanks its other half, so the rest of
// the row keeps its columns.
TEST(CellBuffer, NoHalfWideCharacters) {
  CellBuffer b(Size{4, 1});
  b.set_string(0, 0, "日本", {}, 4);
  b.set(1, 0, U'x', {});
  b.set(2, 0, U'y', {});
  EXPECT_EQ(b.to_lines()[0], " xy ");
}

}  // namespace
}  // namespace auralith::tui
