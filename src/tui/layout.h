#pragma once
// Constraint layout: splits a rectangle into consecutive parts along one
// direction, without margins or spacing. Parts are packed from the start;
// space left over goes to the Min parts (shared evenly, the first ones get
// the odd cells), or stays unused at the end when there are none. When the
// constraints ask for more than the rectangle has, every part shrinks in
// proportion to what it asked for, so all of them stay visible as far as
// possible.

#include <cstdint>
#include <vector>

#include "tui/geometry.h"

namespace auralith::tui {

enum class Direction : uint8_t { Vertical, Horizontal };

struct Constraint {
  enum class Kind : uint8_t { Length, Min, Percentage };
  Kind kind = Kind::Length;
  uint16_t value = 0;

  static Constraint length(uint16_t v) { return {Kind::Length, v}; }
  static Constraint min(uint16_t v) { return {Kind::Min, v}; }
  // Of the whole rectangle, rounded to the nearest cell.
  static Constraint percentage(uint16_t v) { return {Kind::Percentage, v}; }
};

std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints);

}  // namespace auralith::tui
