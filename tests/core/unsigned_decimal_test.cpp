/*
 * Runs a table of texts through parse_unsigned_decimal, comparing first whether each parse
 * succeeds and then the number or the DecimalError it gives.
 */
#include "core/unsigned_decimal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace auralith {
namespace {

struct Case {
  std::string_view text;
  std::optional<uint64_t> value;
  // Rows that expect a value leave this default in place; it is compared only when value is empty.
  DecimalError error = DecimalError::Empty;
};

TEST(UnsignedDecimal, ReadsDigitsAndNamesEachKindOfFailure) {
  const Case cases[] = {
      {"0", 0},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"", std::nullopt, DecimalError::Empty},
      {"+", std::nullopt, DecimalError::SignOnly},
      {"-1", std::nullopt, DecimalError::InvalidDigit},
      {"++1", std::nullopt, DecimalError::InvalidDigit},
      {" 1", std::nullopt, DecimalError::InvalidDigit},
      {"1e3", std::nullopt, DecimalError::InvalidDigit},
      {"18446744073709551616", std::nullopt, DecimalError::TooLarge},
      // A bad digit after an overflowing prefix is still a bad digit.
      {"99999999999999999999x", std::nullopt, DecimalError::InvalidDigit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<uint64_t, DecimalError> r = parse_unsigned_decimal(c.text);
    // Must stay fatal: a mismatch leaves the test before *r is read from a failure or r.error()
    // from a success.
    ASSERT_EQ(r.ok(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(*r, *c.value);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace auralith
