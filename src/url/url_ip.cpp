/*
 * Converts IPv4 and IPv6 text to numbers and back. IPv4 text is split at dots and each part read
 * in its own radix, with ends_in_a_number telling a caller beforehand whether a host has to be
 * read that way. IPv6 text is scanned once from left to right into eight 16-bit pieces, and the
 * gap left by "::" is opened up after the scan.
 */
#include "url/url_ip.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "url/url_percent.h"

namespace auralith {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns at least one part, empty for empty input, so callers may use back() unchecked. The parts
// are views into input.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// One IPv4 part: "0x" hex, leading-zero octal or decimal. Values beyond 32
// bits are clamped to 2^32, which is out of range wherever it is used.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  // Only a part that is empty from the start is refused; a bare "0x" loses its prefix and counts
  // as 0.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : input) {
    int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Clamping at each digit keeps the next multiplication far below the 64-bit limit, however
    // long the part is.
    if (value > (uint64_t{1} << 32)) value = uint64_t{1} << 32;
  }
  return value;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough, even when they are no valid number: "09" fails as octal but still
  // returns true, so the host ends as an IPv4 error and not as a domain.
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4(std::string_view input) {
  auto invalid = [] { return fail(AppError("invalid IPv4 address")); };
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid();
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return invalid();
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid();
  }
  uint64_t last = numbers.back();
  // The last part fills all bytes the earlier ones leave. "1.2.3" has three parts, so the last
  // must be below 65536, and the address becomes 1.2.0.3. With a single part the limit is 2^32,
  // which also catches the clamped value.
  if (last >= (uint64_t{1} << (8 * (5 - numbers.size())))) return invalid();
  uint64_t address = last;
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

Result<Ipv6Address> parse_ipv6(std::string_view input) {
  auto invalid = [] { return fail(AppError("invalid IPv6 address")); };
  Ipv6Address address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Reading past the end gives '\0', so the scan can look ahead without a bounds check at each
  // use.
  auto at = [&](size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    // compress records the index of the first piece after "::". The piece skipped by the increment
    // stays zero, so "::" stands for at least one zero piece.
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return invalid();
    if (at(p) == ':') {
      if (compress) return invalid();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && p < input.size() && hex_digit_value(input[p]) >= 0) {
      value = value * 16 + hex_digit_value(input[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 tail fills the last two pieces.
      if (length == 0) return invalid();
      // The digits were read as hex, so step back and read them again as decimal.
      p -= length;
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid();
          }
        }
        if (!is_digit(at(p))) return invalid();
        while (is_digit(at(p))) {
          int digit = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = digit;
          } else if (ipv4_piece == 0) {
            // A second digit after a leading zero is refused, so "01" fails here although
            // parse_ipv4 takes it as octal.
            return invalid();
          } else {
            ipv4_piece = ipv4_piece * 10 + digit;
          }
          if (ipv4_piece > 255) return invalid();
          ++p;
        }
        // Two numbers share a piece: 192 then 168 gives 192 * 256 + 168, or 0xC0A8.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' must be followed by more text, so "1:" fails.
      if (p >= input.size()) return invalid();
    } else if (p < input.size()) {
      return invalid();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2", compress is 2 and
    // piece is 3, so one swap takes the 2 from index 2 to index 7 and leaves zeros between.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of at least two zero pieces is compressed.
  size_t best_start = 8, best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Starting from length 1 rules out a lone zero, and the strict comparison keeps the earlier of
    // two equal runs.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // A piece before the run has already written its ':', so one more completes the "::"; at
      // index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace auralith
