/*
 * Runs query strings through build_query_map and parse_stream_query, and compares each outcome
 * with an expected StreamQuery or an exact error message. The rows cover a start by position, by
 * age or by clock, the newest audio as the default, and the formats with their bitrate rules.
 */
#include "api/stream_request.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

// Clock seconds are expected as nanoseconds, so from=1700000000 becomes 1700000000 times
// 1000000000, with LL keeping the product from overflowing a 32-bit int. Opus without a bitrate is
// expected to use 64000.
TEST(StreamRequest, EachStartAndFormatOrItsRefusal) {
  // Shared by four rows: 5999 and 510001 lie just outside the range, 64k is not a whole number,
  // and the last value is empty.
  const std::string kBadBitrate =
      "invalid bitrate: give bits per second as a whole number from 6000 to 510000, such as 64000";
  struct Case {
    std::string query;
    // std::nullopt marks a row that must be refused; only then is error compared.
    std::optional<StreamQuery> parsed;
    std::string error;
  } cases[] = {
      {"", StreamQuery{}, ""},
      {"format=raw", StreamQuery{StreamNewest{}, SliceFormat::Raw}, ""},
      {"start=96000&format=flac", StreamQuery{StreamFromPosition{96000}, SliceFormat::Flac}, ""},
      {"seconds_ago=2.5", StreamQuery{StreamSecondsAgo{*parse_decimal_seconds("2.5")}}, ""},
      {"from=1700000000", StreamQuery{StreamFromClock{1700000000LL * 1000000000LL}}, ""},
      {"seconds_ago=1&start=0", std::nullopt, "seconds_ago cannot be combined with start"},
      {"from=1&seconds_ago=1", std::nullopt, "from cannot be combined with seconds_ago"},
      {"start=x", std::nullopt, "invalid start"},
      {"seconds_ago=-1", std::nullopt, "invalid seconds_ago"},
      {"from=yesterday", std::nullopt, "invalid from"},
      {"format=opus", StreamQuery{StreamNewest{}, OggOpusEncoding{64000}}, ""},
      {"seconds_ago=30&format=opus&bitrate=24000",
       StreamQuery{StreamSecondsAgo{*parse_decimal_seconds("30")}, OggOpusEncoding{24000}}, ""},
      {"format=opus&bitrate=6000", StreamQuery{StreamNewest{}, OggOpusEncoding{6000}}, ""},
      {"format=opus&bitrate=510000", StreamQuery{StreamNewest{}, OggOpusEncoding{510000}}, ""},
      {"format=ogg", std::nullopt, "unsupported format: ogg"},
      {"start=x&format=opus", std::nullopt, "invalid start"},
      {"format=opus&bitrate=5999", std::nullopt, kBadBitrate},
      {"format=opus&bitrate=510001", std::nullopt, kBadBitrate},
      {"format=opus&bitrate=64k", std::nullopt, kBadBitrate},
      {"format=opus&bitrate=", std::nullopt, kBadBitrate},
      {"format=raw&bitrate=64000", std::nullopt,
       "invalid bitrate: only format=opus takes a bitrate"},
      {"bitrate=64000", std::nullopt, "invalid bitrate: only format=opus takes a bitrate"},
  };
  for (const Case& c : cases) {
    auto q = parse_stream_query(build_query_map(c.query));
    if (c.parsed) {
      // Prints the query and the parser's message, since the rows have no names of their own.
      ASSERT_TRUE(q.ok()) << c.query << ": " << q.error().message();
      EXPECT_EQ(*q, *c.parsed) << c.query;
    } else {
      ASSERT_FALSE(q.ok()) << c.query;
      EXPECT_EQ(q.error().message(), c.error) << c.query;
    }
  }
}

}  // namespace
}  // namespace auralith
