#include "api/stream_request.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(StreamRequest, EachStartAndFormatOrItsRefusal) {
  struct Case {
    std::string query;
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
      {"format=opus", std::nullopt, "unsupported format: opus"},
      {"start=x&format=opus", std::nullopt, "invalid start"},
  };
  for (const Case& c : cases) {
    auto q = parse_stream_query(build_query_map(c.query));
    if (c.parsed) {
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
