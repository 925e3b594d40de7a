// Time fields in an output name: filled in UTC, everything else kept.

#include "core/time_fields.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

// 2026-12-15T10:41:05.75Z, day 349 of the year.
const std::chrono::system_clock::time_point kWhen =
    std::chrono::system_clock::time_point(std::chrono::seconds(1797331265)) +
    std::chrono::milliseconds(750);

TEST(TimeFields, FillsEachFieldInUtcAndKeepsTheRest) {
  struct Case {
    std::string pattern;
    std::string expanded;
    bool has_fields;
  } cases[] = {
      {"capture.wav", "capture.wav", false},
      {"capture-%Y%m%dT%H%M%SZ.wav", "capture-20261215T104105Z.wav", true},
      {"/var/lib/a/%Y/%j-%s.wav", "/var/lib/a/2026/349-1797331265.wav", true},
      {"100%%.wav", "100%.wav", true},
      // Percent signs that start no field stay as typed, so older names
      // keep naming the same file.
      {"100%.wav", "100%.wav", false},
      {"a%zb%", "a%zb%", false},
      {"%", "%", false},
      {"\xff%H\xfe",
       "\xff"
       "10\xfe",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_time_fields(c.pattern, kWhen), c.expanded) << c.pattern;
    EXPECT_EQ(has_time_fields(c.pattern), c.has_fields) << c.pattern;
  }
}

TEST(TimeFields, PadsSmallValuesAndReachesPastTheYear2038) {
  // 2040-01-02T03:04:05Z
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(2209086245));
  EXPECT_EQ(expand_time_fields("%Y-%m-%d %H:%M:%S day %j", when), "2040-01-02 03:04:05 day 002");
}

}  // namespace
}  // namespace auralith
