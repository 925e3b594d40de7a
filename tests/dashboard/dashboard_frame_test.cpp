#include "dashboard/dashboard_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace auralith {
namespace {

TEST(PeakHistory, Entry) {
  const struct {
    float peak;
    uint64_t entry;
  } cases[] = {
      {0.0f, 0},
      {0.5f, 500},
      {0.0015f, 1},
      {0.9999f, 999},
      {1.0f, 1000},
      {1.000030517578125f, 1000},  // the most negative 16-bit sample
      {7.5f, 1000},
      {-0.25f, 0},
      {std::numeric_limits<float>::infinity(), 1000},
      {std::nanf(""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peak);
    EXPECT_EQ(peak_history_entry(c.peak), c.entry);
  }
}

TEST(PeakHistory, KeepsTheNewest160) {
  const struct {
    int ticks;
    uint64_t first;  // tick number of the oldest entry kept
  } cases[] = {{1, 1}, {160, 1}, {161, 2}, {200, 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    std::vector<uint64_t> history;
    // Tick n records a peak of n/1000, so each entry names its tick.
    for (int n = 1; n <= c.ticks; ++n)
      push_peak_history(history, static_cast<float>(n) / 1000.0f + 1e-6f);
    ASSERT_EQ(history.size(), std::min<size_t>(c.ticks, kPeakHistoryLimit));
    EXPECT_EQ(history.front(), c.first);
    EXPECT_EQ(history.back(), static_cast<uint64_t>(c.ticks));
  }
}

}  // namespace
}  // namespace auralith
