/*
 * Checks how a raw query string becomes a read request: build_query_map splits and decodes the
 * text, and parse_read_request turns the map into a ReadRequest or an error. The map is tested
 * alone first, then both steps run together over a table. The last test hands the parser a map
 * directly, to look at the cause kept beneath the message.
 */
#include "api/read_request.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(QueryMap, DecodesAndKeepsLastOccurrence) {
  // A later a=2 replaces a=1, the empty piece between && adds nothing, and a bare flag gets an
  // empty value. The lone byte %ff is not valid UTF-8, so it is expected as the three bytes of
  // U+FFFD.
  QueryMap q = build_query_map("a=1&&b+c=%2B%41&a=2&flag&=empty&count%5Fsamples=12&bad=%ff");
  // The parentheses around the map keep the preprocessor from splitting the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(q, (QueryMap{{"a", "2"},
                         {"b c", "+A"},
                         {"flag", ""},
                         {"", "empty"},
                         {"count_samples", "12"},
                         {"bad", "\xEF\xBF\xBD"}}));
  EXPECT_TRUE(build_query_map("").empty());
  EXPECT_TRUE(build_query_map("&&&").empty());
}

// Counts are decimal and must fit 64 bits: 18446744073709551615 parses as UINT64_MAX, one more is
// refused. Names are case-sensitive, so Count_samples counts as missing and Format is ignored.
// With both counts bad, end_back_samples is the one reported.
TEST(ReadRequestParse, Table) {
  struct Case {
    const char* query;
    // Either the parsed request or the failure message.
    ReadRequest expected;
    // Null marks a row that must parse; otherwise expected stays default and is not compared.
    const char* error;
  } cases[] = {
      {"count_samples=10", {0, 10, SliceFormat::Wav}, nullptr},
      {"end_back_samples=5&count_samples=10&format=raw", {5, 10, SliceFormat::Raw}, nullptr},
      {"count_samples=0&format=wav", {0, 0, SliceFormat::Wav}, nullptr},
      {"count_samples=007", {0, 7, SliceFormat::Wav}, nullptr},
      {"count_samples=18446744073709551615", {0, UINT64_MAX, SliceFormat::Wav}, nullptr},
      {"count_samples=5&count_samples=7", {0, 7, SliceFormat::Wav}, nullptr},
      {"count%5Fsamples=12", {0, 12, SliceFormat::Wav}, nullptr},
      {"count_samples=1&channel=1&Format=flac", {0, 1, SliceFormat::Wav}, nullptr},
      {"end_back_samples=%2B5&count_samples=1", {5, 1, SliceFormat::Wav}, nullptr},
      {"count_samples=4&format=flac", {0, 4, SliceFormat::Flac}, nullptr},
      {"", {}, "missing count_samples"},
      {"end_back_samples=3", {}, "missing count_samples"},
      {"Count_samples=3", {}, "missing count_samples"},
      {"count_samples=abc&end_back_samples=x", {}, "invalid end_back_samples"},
      {"end_back_samples=-1&count_samples=1", {}, "invalid end_back_samples"},
      // '+' in a query is a space, so a literal plus sign is refused.
      {"end_back_samples=+5&count_samples=1", {}, "invalid end_back_samples"},
      {"end_back_samples=&count_samples=1", {}, "invalid end_back_samples"},
      {"count_samples=-1", {}, "invalid count_samples"},
      {"count_samples=", {}, "invalid count_samples"},
      {"count_samples", {}, "invalid count_samples"},
      {"count_samples=1e3", {}, "invalid count_samples"},
      {"count_samples=%2B", {}, "invalid count_samples"},
      {"count_samples=1%20", {}, "invalid count_samples"},
      {"count_samples=0x10", {}, "invalid count_samples"},
      {"count_samples=18446744073709551616", {}, "invalid count_samples"},
      {"count_samples=99999999999999999999999", {}, "invalid count_samples"},
      {"count_samples=5&count_samples=x", {}, "invalid count_samples"},
      // Counts are judged before the format.
      {"count_samples=x&format=flac", {}, "invalid count_samples"},
      {"count_samples=1&format=WAV", {}, "unsupported format: WAV"},
      {"count_samples=1&format=", {}, "unsupported format: "},
      {"count_samples=1&format=FLAC", {}, "unsupported format: FLAC"},
      {"count_samples=1&format=%E2%82%AC", {}, "unsupported format: \xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    auto r = parse_read_request(build_query_map(c.query));
    if (c.error == nullptr) {
      // Has to stop the test on a refusal, because the next line dereferences r.
      ASSERT_TRUE(r.ok()) << c.query << ": " << r.error().message();
      EXPECT_EQ(*r, c.expected) << c.query;
    } else {
      ASSERT_FALSE(r.ok()) << c.query;
      EXPECT_EQ(r.error().message(), c.error) << c.query;
    }
  }
}

TEST(ReadRequestParse, NumberFailureStaysAsCause) {
  // This is UINT64_MAX + 1, so the number overflows.
  auto r = parse_read_request({{"count_samples", "18446744073709551616"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid count_samples");
  // Asserted before causes()[0] is read, which needs a non-empty list.
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_FALSE(r.error().causes()[0].empty());
}

}  // namespace
}  // namespace auralith
