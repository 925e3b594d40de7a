#include "capture/capture_timing.h"

#include <random>

#include <gtest/gtest.h>

namespace auralith {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(CaptureTiming, LateReportsDoNotMoveTheEstimate) {
  CaptureTiming t(48000);
  const int64_t start = 5'000 * kMs;
  std::mt19937 rng(3);
  int64_t worst = 0;
  for (uint64_t period = 1; period <= 200; ++period) {
    const uint64_t frame = period * 4800;
    const int64_t taken = start + static_cast<int64_t>(period) * 100 * kMs;
    // Woken up to 30 ms late, now and then on time.
    const int64_t late = period % 7 == 0 ? 20'000 : static_cast<int64_t>(rng() % (30 * kMs));
    const int64_t estimate = t.observe(frame, taken + late);
    EXPECT_LE(estimate, taken + late);
    if (period > 7) worst = std::max(worst, std::abs(estimate - taken));
  }
  EXPECT_LE(worst, 20'000);  // the best report within the window
}

TEST(CaptureTiming, FollowsDriftAndRestarts) {
  CaptureTiming t(1000);
  // A device running 100 ppm slow: frame f really comes at f * 1.0001 ms.
  int64_t estimate = 0;
  for (uint64_t f = 100; f <= 100'000; f += 100) {
    const auto taken = static_cast<int64_t>(static_cast<double>(f) * 1.0001 * kMs);
    estimate = t.observe(f, taken);
    EXPECT_LE(taken - estimate, 2 * kMs / 10) << f;  // a window of 2 s drifts 0.2 ms
  }
  t.restart();
  // After a restart a much earlier epoch would be wrong: only new reports count.
  EXPECT_EQ(t.observe(200'000, 900'000 * kMs), 900'000 * kMs);
}

}  // namespace
}  // namespace auralith
