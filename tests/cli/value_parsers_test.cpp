/*
 * Pins down, case by case, what the command-line value parsers accept, what they return and how
 * they refuse bad text. Float and integer tests run tables through a parser that yields a Result
 * holding either the value or a message, and compare messages word for word, so rewording an error
 * breaks them. The duration, size and percentage test checks values on success but only the fact
 * of failure otherwise.
 */
#include "cli/value_parsers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace auralith {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct FloatCase {
  const char* text;
  float expected;
};

TEST(ParseFloat32, AcceptedLiteralsRoundToNearestFloat) {
  // Above 2^24 = 16777216 neighbouring floats are 2 apart. The long 16777217.000...1 case catches
  // rounding twice: a double drops the tiny tail, leaving exactly 16777217, which then ties down
  // to 16777216 instead of up to 16777218. The longest exponent exceeds 64 bits, so it must
  // saturate rather than wrap.
  const FloatCase cases[] = {
      {"60", 60.0f},
      {"0.5", 0.5f},
      {"1.", 1.0f},
      {".5", 0.5f},
      {"+1e1", 10.0f},
      {"-2.5E-1", -0.25f},
      {"1e+2", 100.0f},
      {"007", 7.0f},
      {"0.1", 0.1f},
      // 16777217 lies halfway between two floats: ties go to the even one.
      {"16777217", 16777216.0f},
      // Just past that halfway point must round up, not down.
      {"16777217.000000000000000000000001", 16777218.0f},
      {"1e-40", 1e-40f},  // subnormal, still representable
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      // Beyond the float range: infinity above, zero below.
      {"3.5e38", kInf},
      {"-1e999999999999999999999", -kInf},
      {"1e-50", 0.0f},
      {"0.0000001e-999999999999", 0.0f},
      {"0e999999", 0.0f},
  };
  for (const FloatCase& c : cases) {
    Result<float, std::string> r = parse_float32(c.text);
    // ASSERT leaves the test on failure, so the dereference below never touches an error result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    // Bits are compared because == treats 0.0f and -0.0f as equal; "1e-50" must give positive
    // zero.
    EXPECT_EQ(std::bit_cast<uint32_t>(*r), std::bit_cast<uint32_t>(c.expected)) << c.text;
  }
}

TEST(ParseFloat32, NanInAnyCase) {
  for (const char* text : {"nan", "NaN", "NAN", "-nan", "+nAn"}) {
    Result<float, std::string> r = parse_float32(text);
    ASSERT_TRUE(r.ok()) << text;
    // NaN is unequal even to itself and has many bit patterns, so only its class is checked, not
    // its sign or payload.
    EXPECT_TRUE(std::isnan(*r)) << text;
  }
}

TEST(ParseFloat32, RejectedLiteralsGiveTheirReason) {
  EXPECT_EQ(parse_float32("").error(), "cannot parse float from empty string");
  // The whole text must match. Several entries, such as " 1", "0x10" and "nan(1)", are ones strtof
  // would take, so it cannot simply replace the parser.
  for (const char* text : {".", "+", "-", "e5", "1e", "1e+", "1.5.2", " 1", "1 ", "0x10", "1_000",
                           "--1", "nan(1)", "infinit", "infinityy", "in", "1,5", "１"}) {
    Result<float, std::string> r = parse_float32(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), "invalid float literal") << text;
  }
}

struct IntegerCase {
  const char* text;
  uint64_t value;  // when `reason` is empty
  // Empty marks a case that must parse; otherwise this is the exact error text.
  const char* reason;
};

// The limit is 2^64 - 1, and one more must report overflow, not wrap to 0. A minus sign is refused
// even in "-0", which parse_ranged_unsigned accepts.
TEST(ParseUnsigned64, DigitsWithOptionalPlus) {
  const IntegerCase cases[] = {
      {"0", 0, ""},
      {"+125", 125, ""},
      {"000042", 42, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", 0, "number too large to fit in target type"},
      {"99999999999999999999999", 0, "number too large to fit in target type"},
      {"", 0, "cannot parse integer from empty string"},
      {"+", 0, "invalid digit found in string"},
      {"-5", 0, "invalid digit found in string"},
      {"-0", 0, "invalid digit found in string"},
      {"++1", 0, "invalid digit found in string"},
      {" 1", 0, "invalid digit found in string"},
      {"1e3", 0, "invalid digit found in string"},
      {"1.0", 0, "invalid digit found in string"},
  };
  for (const IntegerCase& c : cases) {
    Result<uint64_t, std::string> r = parse_unsigned64(c.text);
    if (*c.reason == '\0') {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.reason) << c.text;
    }
  }
}

TEST(ParseRangedUnsigned, ReadAsSigned64ThenRangeChecked) {
  struct Case {
    const char* text;
    // Inclusive: with 65535, "65535" passes and "65536" fails.
    uint64_t max;
    uint64_t value;
    const char* reason;
  };
  // Two limits give different messages. 9223372036854775807 still fits a signed 64-bit integer, so
  // it fails the range check; one more fails while being read. Range messages print the parsed
  // number, so "+70000" is reported as 70000.
  const Case cases[] = {
      {"65535", 65535, 65535, ""},
      {"+1", 65535, 1, ""},
      {"-0", 65535, 0, ""},
      {"4294967295", 4294967295, 4294967295, ""},
      {"65536", 65535, 0, "65536 is not in 0..=65535"},
      {"+70000", 65535, 0, "70000 is not in 0..=65535"},
      {"-1", 4294967295, 0, "-1 is not in 0..=4294967295"},
      {"4294967296", 4294967295, 0, "4294967296 is not in 0..=4294967295"},
      {"9223372036854775807", 4294967295, 0, "9223372036854775807 is not in 0..=4294967295"},
      {"9223372036854775808", 4294967295, 0, "number too large to fit in target type"},
      {"-9223372036854775808", 4294967295, 0, "-9223372036854775808 is not in 0..=4294967295"},
      {"-9223372036854775809", 4294967295, 0, "number too small to fit in target type"},
      {"", 65535, 0, "cannot parse integer from empty string"},
      {"-", 65535, 0, "invalid digit found in string"},
      {"1x", 65535, 0, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    Result<uint64_t, std::string> r = parse_ranged_unsigned(c.text, c.max);
    if (*c.reason == '\0') {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.reason) << c.text;
    }
  }
}

TEST(ParseArchiveValues, DurationsSizesAndPercentages) {
  EXPECT_EQ(parse_duration_seconds("45s").value(), 45u);
  EXPECT_EQ(parse_duration_seconds("90m").value(), 5400u);
  EXPECT_EQ(parse_duration_seconds("12h").value(), 43200u);
  EXPECT_EQ(parse_duration_seconds("30d").value(), 2592000u);
  // Size suffixes are powers of 1024, and a bare number counts bytes.
  EXPECT_EQ(parse_size_bytes("500M").value(), 500ull << 20);
  EXPECT_EQ(parse_size_bytes("50G").value(), 50ull << 30);
  EXPECT_EQ(parse_size_bytes("2T").value(), 2ull << 40);
  EXPECT_EQ(parse_size_bytes("4096").value(), 4096u);
  EXPECT_EQ(parse_percent("2.5").value(), 2.5f);
  EXPECT_EQ(parse_percent("100").value(), 100.0f);
  // Unlike sizes, durations need a unit, so "30" fails.
  for (const char* bad : {"", "30", "d", "1.5h", "-1d", "1w", "+1d", "1 d"}) {
    EXPECT_FALSE(parse_duration_seconds(bad).ok()) << bad;
  }
  // 20000000 times 2^40 is about 2.2e19, above the 64-bit limit of about 1.8e19, so scaling must
  // detect overflow.
  for (const char* bad : {"", "M", "1.5G", "5m", "-1", "20000000T"}) {
    EXPECT_FALSE(parse_size_bytes(bad).ok()) << bad;
  }
  // parse_float32 accepts "nan" and a leading plus, but percentages refuse both. NaN compares
  // false against either bound, so a test for below 0 or above 100 alone would let it through.
  for (const char* bad : {"", "101", "-1", "nan", "+5", "5%"}) {
    EXPECT_FALSE(parse_percent(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace auralith
