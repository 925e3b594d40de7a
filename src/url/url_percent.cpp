/*
 * Encodes single bytes by the set of the URL part they belong to, and decodes whole strings in one
 * pass. No set contains '%', so escapes already present in a URL pass through encoding unchanged.
 */
#include "url/url_percent.h"

#include <cstdint>

namespace auralith {

namespace {

bool in_set(uint8_t c, UrlEncodeSet set) {
  // Holds for each set, and is all that C0Control encodes. The larger sets build on smaller ones:
  // Userinfo includes Path, which includes Query.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case UrlEncodeSet::C0Control:
      return false;
    case UrlEncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case UrlEncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case UrlEncodeSet::SpecialQuery:
      return in_set(c, UrlEncodeSet::Query) || c == '\'';
    case UrlEncodeSet::Path:
      return in_set(c, UrlEncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case UrlEncodeSet::Userinfo:
      return in_set(c, UrlEncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

}  // namespace

// Returns -1 for a non-hex character, which callers must test before using the value.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void percent_encode_byte(char c, UrlEncodeSet set, std::string& out) {
  auto byte = static_cast<uint8_t>(c);
  if (!in_set(byte, set)) {
    out.push_back(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // Both digits must lie within the input, so a trailing "%4" is copied as it stands. Decoded
    // bytes are not looked at again: "%2541" gives "%41", not "A".
    if (input[i] == '%' && i + 2 < input.size() && hex_digit_value(input[i + 1]) >= 0 &&
        hex_digit_value(input[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(input[i + 1]) * 16 + hex_digit_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace auralith
