/*
 * Pins the conversions between UnixNanos, a count of nanoseconds since 1970 UTC, and its text
 * forms. Tables of accepted and refused texts go through parse_time_point, while fixed instants,
 * some before the epoch, go through format_rfc3339_micros and format_http_date. One loop feeds
 * formatted text back to the parser, and a last test checks realtime_now against a fixed floor and
 * a second reading.
 */
#include "core/wall_time.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

constexpr int64_t kS = kNanosPerSecond;

// An offset is taken off to reach UTC: 10:41:05+01:00 and 08:41:05-01:00 are both 09:41:05Z, 8950
// seconds after 07:11:55Z, hence 1797327665. Fraction digits past the ninth are dropped, so
// .1234567891 gives 123456789 ns.
TEST(ParseTimePoint, AcceptedForms) {
  struct Case {
    const char* text;
    UnixNanos expected;
  } cases[] = {
      {"2026-12-15T07:11:55Z", 1797318715 * kS},
      {"2026-12-15t07:11:55z", 1797318715 * kS},
      {"2026-12-15T10:41:05+01:00", 1797327665 * kS},
      {"2026-12-15T08:41:05-01:00", 1797327665 * kS},
      // '+' of a query arrives as a space.
      {"2026-12-15T10:41:05 01:00", 1797327665 * kS},
      {"2026-12-15T07:11:55.5Z", 1797318715 * kS + 500'000'000},
      {"2026-12-15T07:11:55.000001Z", 1797318715 * kS + 1'000},
      {"2026-12-15T07:11:55.1234567891Z", 1797318715 * kS + 123'456'789},
      {"2000-02-29T23:59:59Z", 951868799 * kS},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -kS},
      // A leap second folds onto the next second.
      {"2016-12-31T23:59:60Z", 1483228800 * kS},
      {"1797318715", 1797318715 * kS},
      {"1797318715.25", 1797318715 * kS + 250'000'000},
      {"0", 0},
      {"0.000000001", 1},
      {"9223372036.854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto t = parse_time_point(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

// The last rows probe the upper limit: INT64_MAX nanoseconds is 9223372036.854775807 s, so one
// more nanosecond, or the date form of second 9223372037, no longer fits. 29 February 1900 is
// refused because a century year is a leap year only when 400 divides it, as it does 2000.
TEST(ParseTimePoint, Refused) {
  for (const char* text : {"",
                           ".",
                           "1.",
                           ".5",
                           "1.2.3",
                           "-1",
                           "+1",
                           "1e9",
                           " 1",
                           "1 ",
                           "2026-12-15",
                           "2026-12-15T07:11Z",
                           "2026-12-15T07:11:55",
                           "2026-12-15 07:11:55Z",
                           "2026-12-15T07:11:55.Z",
                           "2026-12-15T07:11:55+0100",
                           "2026-12-15T07:11:55+01",
                           "2026-12-15T07:11:55+24:00",
                           "2026-12-15T07:11:55Zjunk",
                           "2026-13-01T00:00:00Z",
                           "2026-02-29T00:00:00Z",
                           "1900-02-29T00:00:00Z",
                           "2026-04-31T00:00:00Z",
                           "2026-12-15T24:00:00Z",
                           "2026-12-15T23:60:00Z",
                           "2026-12-15T23:59:61Z",
                           "26-12-15T07:11:55Z",
                           "2026-12-15T07:11:55.5.5Z",
                           "9223372036.854775808",
                           "2262-04-11T23:47:17Z",
                           "99999999999999999999"}) {
    EXPECT_FALSE(parse_time_point(text).ok()) << '"' << text << '"';
  }
}

TEST(FormatRfc3339Micros, UtcWithSixDigitsTruncatedTowardsThePast) {
  EXPECT_EQ(format_rfc3339_micros(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_rfc3339_micros(1797318715 * kS + 123'456'999), "2026-12-15T07:11:55.123456Z");
  EXPECT_EQ(format_rfc3339_micros(951868799 * kS + 999'999'999), "2000-02-29T23:59:59.999999Z");
  // Rounding goes down, not to zero: -1 ns belongs to microsecond -1, whereas truncating to zero
  // would print the epoch itself.
  EXPECT_EQ(format_rfc3339_micros(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_rfc3339_micros(-kS), "1969-12-31T23:59:59.000000Z");
  EXPECT_EQ(format_rfc3339_micros(INT64_MAX), "2262-04-11T23:47:16.854775Z");
  // What is formatted parses back to the same microsecond.
  for (UnixNanos t : {UnixNanos{0}, 1797318715 * kS + 123'456'000, -kS + 1'000}) {
    // Inputs are whole microseconds, since finer digits would be lost in the text and equality
    // would fail.
    EXPECT_EQ(*parse_time_point(format_rfc3339_micros(t)), t);
  }
}

TEST(FormatHttpDate, ImfFixdateInWholeSeconds) {
  // RFC 9110's own example, a leap day, and the seconds around the epoch.
  EXPECT_EQ(format_http_date(784111777 * kS), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(951868799 * kS + 999'999'999), "Tue, 29 Feb 2000 23:59:59 GMT");
  EXPECT_EQ(format_http_date(1797318715 * kS), "Tue, 15 Dec 2026 07:11:55 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Whole seconds are floored too: -1 ns lies in second -1, not second 0.
  EXPECT_EQ(format_http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(RealtimeNow, IsTheWallClock) {
  const UnixNanos now = realtime_now();
  EXPECT_GT(now, 1'600'000'000 * kS);
  // Equal readings pass, as two calls can fall on the same clock tick.
  EXPECT_LE(now, realtime_now());
}

}  // namespace
}  // namespace auralith
