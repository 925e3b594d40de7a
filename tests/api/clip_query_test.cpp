// The query of POST /clips: each form of window, and the mixtures, half
// forms and bad values refused before the ring is asked.

#include "api/clip_query.h"

#include <string>

#include <gtest/gtest.h>

namespace auralith::testing {
namespace {

TEST(ClipQuery, EachFormIsRead) {
  // 1.5 becomes whole seconds plus a nanosecond remainder, {1, 500'000'000}, so the comparison
  // below is exact.
  auto around =
      parse_clip_query(build_query_map("seconds_before=1.5&seconds_after=2&mark=4&label=x"));
  ASSERT_TRUE(around) << around.error().message();
  EXPECT_EQ(around->label, "x");
  EXPECT_EQ(around->span, ClipSpan(ClipAround{{1, 500'000'000}, {2, 0}, 4, false}));

  auto before_only = parse_clip_query(build_query_map("seconds_before=60"));
  ASSERT_TRUE(before_only);
  // Leaving out seconds_after yields a zero duration and leaving out mark yields nullopt; neither
  // is an error.
  EXPECT_EQ(before_only->span, ClipSpan(ClipAround{{60, 0}, {}, std::nullopt, false}));

  // The two ends may be written differently in one query: a plain number of seconds since the Unix
  // epoch, or a UTC timestamp. Both come out as nanoseconds, so 10 turns into 10'000'000'000.
  auto between = parse_clip_query(build_query_map("from=10&to=2026-12-15T10:41:05Z"));
  ASSERT_TRUE(between) << between.error().message();
  EXPECT_EQ(between->span, ClipSpan(ClipBetween{10'000'000'000, 1'797'331'265'000'000'000}));

  auto positions = parse_clip_query(build_query_map("start=48000&count_samples=96000"));
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->span, ClipSpan(ClipPositions{48000, 96000}));
}

// A label alone selects no window, while mark alone already counts as the seconds form, so pairing
// it with start is a mixture.
TEST(ClipQuery, MixturesHalfFormsAndBadValuesAreRefused) {
  struct Case {
    std::string query, error;  // a prefix of it
  } cases[] = {
      {"", "name the clip with"},
      {"label=x", "name the clip with"},
      {"seconds_before=1&from=0&to=1", "only one of"},
      {"mark=1&start=0&count_samples=2", "only one of"},
      {"to=1", "from and to must be given together"},
      {"count_samples=2", "start and count_samples must be given together"},
      {"seconds_before=abc", "invalid seconds_before"},
      {"seconds_after=-1", "invalid seconds_after"},
      {"seconds_before=1&mark=x", "invalid mark"},
      {"from=yesterday&to=1", "invalid from"},
      {"start=-2&count_samples=2", "invalid start"},
      {"start=0&count_samples=1e3", "invalid count_samples"},
      {"seconds_before=1&label=a%01", "label holds control characters"},
  };
  for (const Case& c : cases) {
    auto r = parse_clip_query(build_query_map(c.query));
    // Ends the test on an accepted query, since error() below needs a failed result.
    ASSERT_FALSE(r) << c.query;
    // rfind from position 0 can match only at the start, so 0 means the message begins with the
    // expected text.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.query << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace auralith::testing
