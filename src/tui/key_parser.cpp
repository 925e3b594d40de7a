/*
 * Buffers raw terminal bytes and cuts one key event at a time from the front. next holds back
 * while waiting_for_more sees an unfinished sequence, unless the caller reports that the input is
 * idle. It then chooses by the first bytes: escape sequences go to csi_key, ordinary bytes to
 * plain_key, and Esc in front of an ordinary key becomes that key with Alt. Each event removes
 * just the bytes it used, so one feed may yield several events and next is called until it returns
 * nothing.
 */
#include "tui/key_parser.h"

#include <charconv>
#include <vector>

#include "tui/char_width.h"

namespace auralith::tui {

namespace {

KeyEvent key(KeyCode code, uint8_t mods = modifier::kNone, char32_t ch = 0) {
  return KeyEvent{code, ch, mods, KeyKind::Press};
}

// Length of the UTF-8 sequence a lead byte announces (1 for invalid leads,
// which then decode as U+FFFD on their own).
size_t utf8_length(unsigned char b) {
  // Bytes 0xc0, 0xc1 and 0xf5 upward never begin valid UTF-8, so they count as one byte and
  // nothing is waited for after them.
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 1;
}

// xterm modifier parameter: 1 + bitmask (1 shift, 2 alt, 4 ctrl).
uint8_t decode_modifiers(int param) {
  if (param <= 1) return modifier::kNone;
  // A parameter of 6 gives bits 5, which is Shift and Ctrl; higher bits are ignored.
  int bits = param - 1;
  uint8_t m = 0;
  if (bits & 1) m |= modifier::kShift;
  if (bits & 2) m |= modifier::kAlt;
  if (bits & 4) m |= modifier::kCtrl;
  return m;
}

struct CsiParams {
  std::vector<int> values;  // first sub-parameter of each ';' field
  int event_type = 1;       // ":n" after the modifier field (1 press, 2 repeat, 3 release)
};

// Splits at ';' and keeps an empty field as 0: "1;5:3" gives the values 1 and 5 with event type 3.
CsiParams parse_params(std::string_view s) {
  CsiParams p;
  size_t field = 0;
  size_t start = 0;
  // The <= lets an empty string or a trailing ';' still produce a last empty field; end + 1 then
  // lies past the size and ends the loop.
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view f = s.substr(start, end - start);
    size_t colon = f.find(':');
    int v = 0;
    // from_chars leaves v at 0 when the field does not start with a number or the number
    // overflows.
    std::from_chars(f.data(), f.data() + (colon == std::string_view::npos ? f.size() : colon), v);
    p.values.push_back(v);
    if (field == 1 && colon != std::string_view::npos) {
      int t = 1;
      std::from_chars(f.data() + colon + 1, f.data() + f.size(), t);
      p.event_type = t;
    }
    ++field;
    start = end + 1;
  }
  return p;
}

// Maps the parameters and final byte of an escape sequence to a key. next also calls it with empty
// parameters for Esc O keys, where the defaults mean a press without modifiers. Parameters "1;5:3"
// with final byte A are a release of Ctrl+Up.
KeyEvent csi_key(std::string_view params, char final_byte) {
  CsiParams p = parse_params(params);
  // A missing field and an explicit 0 both take the default.
  auto param = [&](size_t i, int dflt) {
    return i < p.values.size() && p.values[i] != 0 ? p.values[i] : dflt;
  };
  uint8_t mods = decode_modifiers(param(1, 1));
  KeyKind kind = p.event_type == 2   ? KeyKind::Repeat
                 : p.event_type == 3 ? KeyKind::Release
                                     : KeyKind::Press;
  KeyEvent k;
  switch (final_byte) {
    case 'A':
      k = key(KeyCode::Up, mods);
      break;
    case 'B':
      k = key(KeyCode::Down, mods);
      break;
    case 'C':
      k = key(KeyCode::Right, mods);
      break;
    case 'D':
      k = key(KeyCode::Left, mods);
      break;
    case 'H':
      k = key(KeyCode::Home, mods);
      break;
    case 'F':
      k = key(KeyCode::End, mods);
      break;
    case 'Z':
      // This final byte itself means Shift+Tab, so Shift is set whatever the modifier field says.
      k = key(KeyCode::BackTab, modifier::kShift);
      break;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // P to S are F1 to F4; the number travels in the character field.
      k = key(KeyCode::F, mods, static_cast<char32_t>(final_byte - 'P' + 1));
      break;
    case '~':
      switch (param(0, 0)) {
        case 1:
        case 7:
          k = key(KeyCode::Home, mods);
          break;
        case 2:
          k = key(KeyCode::Insert, mods);
          break;
        case 3:
          k = key(KeyCode::Delete, mods);
          break;
        case 4:
        case 8:
          k = key(KeyCode::End, mods);
          break;
        case 5:
          k = key(KeyCode::PageUp, mods);
          break;
        case 6:
          k = key(KeyCode::PageDown, mods);
          break;
        // The numbering has gaps at 16 and 22, so the offset grows by one per group: 15 is F5, 17
        // is F6 and 23 is F11.
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
          k = key(KeyCode::F, mods, static_cast<char32_t>(param(0, 0) - 10));
          break;
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
          k = key(KeyCode::F, mods, static_cast<char32_t>(param(0, 0) - 11));
          break;
        case 23:
        case 24:
          k = key(KeyCode::F, mods, static_cast<char32_t>(param(0, 0) - 12));
          break;
        default:
          k = key(KeyCode::Other, mods);
          break;
      }
      break;
    case 'u': {  // progressive keyboard protocol: CSI code ; mods[:event] u
      int code = param(0, 0);
      if (code == 27) {
        k = key(KeyCode::Esc, mods);
      } else if (code == 13) {
        k = key(KeyCode::Enter, mods);
      } else if (code == 9) {
        k = key(KeyCode::Tab, mods);
      } else if (code == 127) {
        k = key(KeyCode::Backspace, mods);
      } else if (code > 0 && code < 0x110000) {
        k = key(KeyCode::Char, mods, static_cast<char32_t>(code));
      } else {
        k = key(KeyCode::Other, mods);
      }
      break;
    }
    default:
      k = key(KeyCode::Other, mods);
      break;
  }
  // Set last, because key always builds a press.
  k.kind = kind;
  return k;
}

// One key from a plain (non-Esc) byte sequence at the start of `s`; sets `used`.
KeyEvent plain_key(std::string_view s, size_t& used) {
  // The caller must pass at least one byte.
  unsigned char b = static_cast<unsigned char>(s[0]);
  used = 1;
  switch (b) {
    case '\r':
    case '\n':
      return key(KeyCode::Enter);
    case '\t':
      return key(KeyCode::Tab);
    case 0x7f:
    case 0x08:
      return key(KeyCode::Backspace);
    case 0x00:
      return key(KeyCode::Char, modifier::kCtrl, U' ');
    default:
      break;
  }
  // Ctrl with a letter arrives as the letter's place in the alphabet, so 0x03 is Ctrl+C. Tab,
  // Enter and Backspace share this range and were taken by the switch above.
  if (b >= 0x01 && b <= 0x1a) return key(KeyCode::Char, modifier::kCtrl, U'a' + (b - 1));
  // 0x1c is Ctrl+4 and 0x1f is Ctrl+7. 0x1b falls between the two ranges because next handles Esc
  // before calling here.
  if (b >= 0x1c && b <= 0x1f) return key(KeyCode::Char, modifier::kCtrl, U'4' + (b - 0x1c));
  const char* p = s.data();
  char32_t cp = next_code_point(p, s.data() + s.size());
  used = static_cast<size_t>(p - s.data());
  if (is_control(cp)) return key(KeyCode::Other);
  return key(KeyCode::Char, modifier::kNone, cp);
}

}  // namespace

void KeyParser::feed(std::string_view bytes) { pending_.append(bytes); }

bool KeyParser::waiting_for_more() const {
  if (pending_.empty()) return false;
  std::string_view s = pending_;
  if (s[0] != '\x1b') return utf8_length(static_cast<unsigned char>(s[0])) > s.size();
  if (s.size() == 1) return true;
  if (s[1] == '[') {
    // A byte from 0x40 to 0x7e ends the sequence. The '[' is itself in that range, so the scan
    // starts after it.
    for (size_t i = 2; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7e) return false;
    }
    return true;
  }
  if (s[1] == 'O') return s.size() < 3;
  // Esc before a character means Alt, and that character may itself be cut short, so its length is
  // compared without the Esc.
  return utf8_length(static_cast<unsigned char>(s[1])) > s.size() - 1;
}

std::optional<Event> KeyParser::next(bool input_idle) {
  if (pending_.empty()) return std::nullopt;
  if (waiting_for_more() && !input_idle) return std::nullopt;
  std::string_view s = pending_;
  KeyEvent k;
  size_t used = 1;
  if (s[0] != '\x1b') {
    k = plain_key(s, used);
  } else if (s.size() == 1 || s[1] == '\x1b') {
    // Uses up the first Esc alone; a second one stays pending, since it may begin a sequence of
    // its own.
    k = key(KeyCode::Esc);
  } else if (s[1] == '[') {
    size_t i = 2;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7e) break;
      ++i;
    }
    if (i == s.size()) {  // cut-off sequence: drop what arrived
      k = key(KeyCode::Other);
      used = s.size();
    } else {
      k = csi_key(s.substr(2, i - 2), s[i]);
      used = i + 1;
    }
  } else if (s[1] == 'O') {
    if (s.size() < 3) {
      k = key(KeyCode::Other);
      used = s.size();
    } else {
      k = csi_key("", s[2]);
      used = 3;
    }
  } else {
    size_t inner = 0;
    k = plain_key(s.substr(1), inner);
    k.modifiers |= modifier::kAlt;
    // Counts the Esc in front of the key as well.
    used = 1 + inner;
  }
  // s is a view into pending_, so the erase has to come after its last use.
  pending_.erase(0, used);
  return Event::of_key(k);
}

}  // namespace auralith::tui
