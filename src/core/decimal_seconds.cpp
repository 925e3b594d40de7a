/*
 * Parses decimal text into whole seconds and nanoseconds, then converts them to frames, in
 * integers throughout.
 */
#include "core/decimal_seconds.h"

#include <limits>

namespace auralith {

Result<DecimalSeconds> parse_decimal_seconds(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  DecimalSeconds d;
  bool any_digit = false;
  bool point = false;
  // The worth of the last fraction digit read, in nanoseconds: "1.5" brings it to 100,000,000 and
  // adds five of them. After nine digits it is 1, and further digits are checked but add nothing.
  uint32_t scale = 1'000'000'000;
  for (char c : s) {
    if (c == '.') {
      if (point) return fail(AppError("invalid decimal number"));
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return fail(AppError("invalid decimal number"));
    any_digit = true;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (!point) {
      if (__builtin_mul_overflow(d.whole, 10, &d.whole) ||
          __builtin_add_overflow(d.whole, digit, &d.whole)) {
        return fail(AppError("number too large"));
      }
    } else if (scale > 1) {
      scale /= 10;
      d.nanos += digit * scale;
    }
  }
  // Catches "", "+" and "."; "5." and ".5" both pass.
  if (!any_digit) return fail(AppError("invalid decimal number"));
  return d;
}

uint64_t frames_in(DecimalSeconds seconds, uint32_t sample_rate) {
  using u128 = unsigned __int128;
  constexpr u128 kBillion = 1'000'000'000;
  // whole < 2^64 and rate < 2^32: the product stays below 2^126.
  const u128 scaled = (static_cast<u128>(seconds.whole) * kBillion + seconds.nanos) * sample_rate;
  u128 frames = scaled / kBillion;
  // Doubling the remainder compares it with one half exactly: 0.5 s at 11025 Hz is 5512.5 frames
  // and gives 5513.
  if ((scaled % kBillion) * 2 >= kBillion) ++frames;
  if (frames > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(frames);
}

}  // namespace auralith
