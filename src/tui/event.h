#pragma once
// Terminal input events: key presses (with repeat and release kinds for
// terminals that report them), resizes, and everything else.

#include <cstdint>

namespace auralith::tui {

enum class KeyCode : uint8_t {
  Char,  // `ch` holds the character
  Esc,
  Enter,
  Tab,
  BackTab,
  Backspace,
  Delete,
  Insert,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  F,  // function key, number in `ch`
  Other,
};

enum class KeyKind : uint8_t { Press, Repeat, Release };

namespace modifier {
constexpr uint8_t kNone = 0;
constexpr uint8_t kShift = 1;
constexpr uint8_t kAlt = 2;
constexpr uint8_t kCtrl = 4;
}  // namespace modifier

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;
  uint8_t modifiers = modifier::kNone;
  KeyKind kind = KeyKind::Press;

  bool operator==(const KeyEvent&) const = default;
};

enum class EventType : uint8_t { Key, Resize, Other };

struct Event {
  EventType type = EventType::Other;
  KeyEvent key;        // when type == Key
  uint16_t width = 0;  // when type == Resize
  uint16_t height = 0;

  static Event of_key(KeyEvent k) { return Event{EventType::Key, k, 0, 0}; }

  bool operator==(const Event&) const = default;
};

}  // namespace auralith::tui
