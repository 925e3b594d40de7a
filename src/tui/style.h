#pragma once
// Cell styles: the 16-colour terminal palette plus "no colour set", and bold.

#include <cstdint>

namespace auralith::tui {

// Palette index 0..15; Default leaves the terminal's own colour in place.
enum class Color : uint8_t {
  Black = 0,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,
  Default = 255,
};

struct Style {
  Color fg = Color::Default;
  Color bg = Color::Default;
  bool bold = false;

  bool operator==(const Style&) const = default;
};

}  // namespace auralith::tui
