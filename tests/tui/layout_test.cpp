/*
 * Checks how split() divides a rectangle among length, minimum and percentage constraints. The
 * sizes() helper splits along either axis, checks that the parts follow each other without holes,
 * and returns their extents, so one table of cases serves both directions. A last test checks the
 * offset and the untouched axis.
 */
#include "tui/layout.h"

#include <gtest/gtest.h>

namespace auralith::tui {
namespace {

using C = Constraint;

std::vector<uint16_t> sizes(uint16_t total, Direction dir, const std::vector<Constraint>& cs) {
  Rect area = dir == Direction::Vertical ? Rect{0, 0, 10, total} : Rect{0, 0, total, 10};
  std::vector<uint16_t> out;
  // Wider than the 16-bit sizes, so that a sum that is too large fails the checks instead of
  // wrapping round.
  uint32_t pos = 0;
  for (const Rect& r : split(area, dir, cs)) {
    // Parts are consecutive, without gaps or overlap.
    EXPECT_EQ(dir == Direction::Vertical ? r.y : r.x, pos);
    pos += dir == Direction::Vertical ? r.height : r.width;
    out.push_back(dir == Direction::Vertical ? r.height : r.width);
  }
  // Not an equality: without a minimum, the rest stays unused.
  EXPECT_LE(pos, total);
  return out;
}

TEST(Layout, Split) {
  const std::vector<Constraint> root{C::length(3), C::min(12), C::length(5)};
  const std::vector<Constraint> columns{C::percentage(42), C::percentage(58)};
  const std::vector<Constraint> left{C::length(8), C::length(3), C::length(3), C::min(4)};
  // When space is short, the expected sizes are proportional shares rounded down, with the spare
  // cells going to the largest fractions, the earlier part winning a tie. For 16 rows where 18 are
  // asked, the shares are 7.11, 2.67, 2.67 and 3.56; rounded down they make 14, and the two spare
  // rows go to the parts with .67, giving 7, 3, 3, 3.
  const struct {
    const char* name;
    uint16_t total;
    std::vector<Constraint> constraints;
    std::vector<uint16_t> expected;
  } cases[] = {
      {"min takes what the lengths leave", 30, root, {3, 22, 5}},
      {"exact fit", 20, root, {3, 12, 5}},
      {"too small: all shrink in proportion", 10, root, {2, 6, 2}},
      {"nothing at all", 0, root, {0, 0, 0}},
      {"percentages of 100", 100, columns, {42, 58}},
      {"percentages round to the nearest cell", 80, columns, {34, 46}},
      {"no min: packed from the start, rest unused", 30, {C::length(3), C::length(5)}, {3, 5}},
      {"two mins share the rest, first gets the odd cell",
       11,
       {C::min(2), C::length(2), C::min(2)},
       {5, 2, 4}},
      {"left column at 30 rows", 22, left, {8, 3, 3, 8}},
      {"left column at 24 rows: two short", 16, left, {7, 3, 3, 3}},
      {"left column squeezed", 9, left, {4, 2, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sizes(c.total, Direction::Vertical, c.constraints), c.expected);
    EXPECT_EQ(sizes(c.total, Direction::Horizontal, c.constraints), c.expected);
  }
}

TEST(Layout, KeepsTheOtherAxisAndOffset) {
  auto parts = split(Rect{5, 7, 20, 4}, Direction::Horizontal, {C::length(6), C::min(1)});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (Rect{5, 7, 6, 4}));
  // The second part starts at 5 + 6 and takes the remaining 20 - 6 columns.
  EXPECT_EQ(parts[1], (Rect{11, 7, 14, 4}));
}

}  // namespace
}  // namespace auralith::tui
