/*
 * Walks byte strings for display. One classifier measures the UTF-8 sequence at a position, giving
 * its length when well formed or a negative count of bad bytes. The lossy conversion and the
 * validity check both advance by that number, which is never zero, so their loops end. Control
 * escaping looks at bytes directly and does not validate them.
 */
#include "core/text.h"

#include <cstdint>

#include <unistd.h>

#include <fmt/format.h>

namespace auralith {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or the length of the
// maximal ill-formed prefix negated (at least -1).
int utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> uint8_t { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  int need;
  // These bounds apply to the second byte only. E0 and F0 raise the floor to reject overlong
  // forms, ED lowers the ceiling to keep out surrogates, and F4 lowers it to stop at U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // E2 82 at the end of the input gives -2, so both bytes share one replacement; E2 41 gives -1,
    // so the 41 is read again as "A".
    if (i + k >= s.size()) return -k;
    uint8_t d = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return -k;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += -n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    int n = utf8_sequence(bytes, i);
    if (n < 0) return false;
    i += n;
  }
  return true;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) >= 0x80 &&
               static_cast<uint8_t>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:02x}}}", static_cast<uint8_t>(text[i + 1]));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string escape_for_terminal(std::string_view text, int fd) {
  if (::isatty(fd) != 1) return std::string(text);
  return escape_control_characters(text);
}

}  // namespace auralith
