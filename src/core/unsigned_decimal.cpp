/*
 * Checks the text's shape first, then accumulates its value with an overflow test before each
 * step.
 */
#include "core/unsigned_decimal.h"

#include <limits>

namespace auralith {

Result<uint64_t, DecimalError> parse_unsigned_decimal(std::string_view text) {
  if (text.empty()) return fail(DecimalError::Empty);
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(DecimalError::SignOnly);
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(DecimalError::InvalidDigit);
  }
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + d against the limit without overflowing: after 1844674407370955161 a 5
    // still fits, a 6 does not.
    if (value > (kMax - d) / 10) return fail(DecimalError::TooLarge);
    value = value * 10 + d;
  }
  return value;
}

}  // namespace auralith
