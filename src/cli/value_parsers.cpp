/*
 * Converts option texts to numbers, with failures returned as message strings instead of thrown.
 * Floats are checked against a small grammar first, then converted by from_chars, with the scanned
 * shape kept to settle results outside the float range. Integers go through a signed or an
 * unsigned reader. Durations and sizes share one helper that splits off the unit letter and
 * multiplies, and percentages are floats with a range check on top.
 */
#include "cli/value_parsers.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <utility>

#include "core/unsigned_decimal.h"

namespace auralith {

namespace {

constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
constexpr std::string_view kInvalidFloat = "invalid float literal";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `lower` must already be in lower case, since only `a` is folded, and only its ASCII letters.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The shape of a decimal float literal after its sign, once its syntax is known
// to be valid. Only needed to tell overflow from underflow.
struct DecimalShape {
  // The three views point into the scanned text, so a shape must not outlive it. A part the
  // literal lacks stays empty.
  std::string_view int_digits;
  std::string_view frac_digits;
  std::string_view exponent;  // with its sign, may be empty
};

// Checks the literal syntax; fills `shape` on success.
bool scan_decimal(std::string_view s, DecimalShape& shape) {
  size_t i = 0;
  size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  shape.int_digits = s.substr(start, i - start);
  if (i < s.size() && s[i] == '.') {
    ++i;
    start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    shape.frac_digits = s.substr(start, i - start);
  }
  // A point needs a digit on at least one side: "5." and ".5" pass, "." and an empty text do not.
  if (shape.int_digits.empty() && shape.frac_digits.empty()) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // An exponent mark needs digits after its optional sign, so "1e" and "1e+" fail.
    if (i == digits) return false;
    shape.exponent = s.substr(start, i - start);
  }
  // Anything left over, as the "x" in "1.5x", makes the literal invalid.
  return i == s.size();
}

// Whether a literal that no float can hold is too large (rather than too
// small): its leading significant digit stands at a power of ten >= 0.
bool magnitude_at_least_one(const DecimalShape& shape) {
  int64_t position;  // power of ten of the first non-zero digit
  size_t lead = shape.int_digits.find_first_not_of('0');
  if (lead != std::string_view::npos) {
    // Digits after the leading one give its power: "0120" has lead 1 and size 4, so position 2,
    // the hundreds.
    position = static_cast<int64_t>(shape.int_digits.size() - lead - 1);
  } else {
    size_t frac_lead = shape.frac_digits.find_first_not_of('0');
    if (frac_lead == std::string_view::npos) return false;  // zero
    // "0.001" has two zeros before its first digit, so position is -3.
    position = -static_cast<int64_t>(frac_lead) - 1;
  }
  // Exponents are saturated: anything past a billion decides the outcome alone.
  int64_t exponent = 0;
  bool negative = false;
  for (char c : shape.exponent) {
    if (c == '-') negative = true;
    if (is_digit(c) && exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
  }
  // "1e400" gives 0 + 400 and counts as too large; "0.001e-50" gives -3 - 50 = -53 and counts as
  // too small.
  return position + (negative ? -exponent : exponent) >= 0;
}

// Optional sign then digits, as a signed 64-bit integer.
Result<int64_t, std::string> parse_signed64(std::string_view text) {
  if (text.empty()) return fail(std::string(kEmptyInteger));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(std::string(kInvalidDigit));
  int64_t value = 0;
  // The whole text is checked before any arithmetic, so a long number with a stray letter reports
  // the invalid digit rather than an overflow.
  for (char c : digits) {
    if (!is_digit(c)) return fail(std::string(kInvalidDigit));
  }
  for (char c : digits) {
    int d = c - '0';
    if (negative) {
      // Negative numbers are built downwards because the minimum has no positive counterpart. The
      // test comes before the multiplication, as signed overflow is undefined. At value
      // -922337203685477580 a final 8 passes and gives exactly the minimum, while a final 9 is
      // refused.
      if (value < (std::numeric_limits<int64_t>::min() + d) / 10)
        return fail(std::string(kTooSmall));
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - d) / 10)
        return fail(std::string(kTooLarge));
      value = value * 10 + d;
    }
  }
  return value;
}

}  // namespace

Result<float, std::string> parse_float32(std::string_view text) {
  if (text.empty()) return fail(std::string(kEmptyFloat));
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Applied by multiplication at the end, so "-0" and a negative number that underflows keep their
  // sign as -0.
  float sign = negative ? -1.0f : 1.0f;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return sign * std::numeric_limits<float>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) {
    // copysign sets the sign bit directly; multiplying a NaN by -1 is not certain to change it.
    return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
  }
  DecimalShape shape;
  // Scanning before from_chars also keeps out forms it would take by itself, such as "nan(1)" or a
  // second minus sign.
  if (!scan_decimal(body, shape)) return fail(std::string(kInvalidFloat));

  // from_chars rounds correctly to the nearest float; it takes no "+".
  float value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched when out of range and does not tell which end was passed,
    // so the shape decides between infinity and zero.
    value = magnitude_at_least_one(shape) ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return fail(std::string(kInvalidFloat));
  }
  return sign * value;
}

Result<uint64_t, std::string> parse_unsigned64(std::string_view text) {
  Result<uint64_t, DecimalError> value = parse_unsigned_decimal(text);
  if (value.ok()) return *value;
  // A lone "+" is reported as an invalid digit, not as an empty text. TooLarge leaves the switch
  // for the final return, which gives the function a result on all paths.
  switch (value.error()) {
    case DecimalError::Empty:
      return fail(std::string(kEmptyInteger));
    case DecimalError::SignOnly:
    case DecimalError::InvalidDigit:
      return fail(std::string(kInvalidDigit));
    case DecimalError::TooLarge:
      break;
  }
  return fail(std::string(kTooLarge));
}

Result<uint64_t, std::string> parse_ranged_unsigned(std::string_view text, uint64_t max) {
  // Reading as signed lets "-5" be reported as "-5 is not in 0..=65535" instead of as an invalid
  // digit. Numbers beyond 64 signed bits fail here already, with the reader's own message.
  Result<int64_t, std::string> value = parse_signed64(text);
  if (!value) return fail(value.error());
  // The sign test must come first: cast to unsigned, a negative number would turn into a huge one.
  if (*value < 0 || static_cast<uint64_t>(*value) > max) {
    return fail(fmt::format("{} is not in 0..={}", *value, max));
  }
  return static_cast<uint64_t>(*value);
}

namespace {

// A whole number with a one-letter unit from `units` (each with its
// multiplier); `bare` is the multiplier of a number without a unit, 0 when
// a unit is required.
Result<uint64_t, std::string> parse_with_unit(
    std::string_view text, std::initializer_list<std::pair<char, uint64_t>> units, uint64_t bare,
    std::string_view expected) {
  uint64_t multiplier = bare;
  std::string_view digits = text;
  if (!text.empty() && !is_digit(text.back())) {
    // Clearing bare's value makes an unknown letter fail even where a unit is optional, as in "5x"
    // for a size.
    multiplier = 0;
    for (const auto& [unit, value] : units) {
      if (text.back() == unit) multiplier = value;
    }
    digits = text.substr(0, text.size() - 1);
  }
  if (multiplier == 0 || digits.empty()) return fail(std::string(expected));
  // parse_unsigned64 accepts a leading "+", so this loop is what refuses "+5s".
  for (char c : digits) {
    if (!is_digit(c)) return fail(std::string(expected));
  }
  Result<uint64_t, std::string> n = parse_unsigned64(digits);
  if (!n) return n;
  // Dividing the limit avoids a product that wraps around; the multiplier is known to be non-zero
  // here. With T the quotient is 16777215, so 16777215T passes and 16777216T is too large.
  if (*n > std::numeric_limits<uint64_t>::max() / multiplier) return fail(std::string(kTooLarge));
  return *n * multiplier;
}

}  // namespace

// The bare multiplier 0 makes the unit compulsory: "45" fails, while "90m" gives 90 * 60 = 5400.
Result<uint64_t, std::string> parse_duration_seconds(std::string_view text) {
  return parse_with_unit(text, {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}}, 0,
                         "expected a whole number and a unit: s, m, h or d (45s, 90m, 12h, 30d)");
}

Result<uint64_t, std::string> parse_size_bytes(std::string_view text) {
  return parse_with_unit(
      text, {{'K', 1ull << 10}, {'M', 1ull << 20}, {'G', 1ull << 30}, {'T', 1ull << 40}}, 1,
      "expected a whole number of bytes, or one with K, M, G or T (500M, 50G, 2T)");
}

Result<float, std::string> parse_percent(std::string_view text) {
  // Signs are refused up front, which also rules out "-0"; an empty text gets the percentage
  // message rather than the float parser's.
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    return fail(std::string("expected a percentage from 0 to 100"));
  }
  Result<float, std::string> v = parse_float32(text);
  if (!v) return v;
  // Written as a negated range so that "nan", which fails both comparisons, is refused along with
  // "inf".
  if (!(*v >= 0.0f && *v <= 100.0f))
    return fail(std::string("expected a percentage from 0 to 100"));
  return *v;
}

}  // namespace auralith
