#include "timeline/sample_clock.h"

#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace auralith {
namespace {

constexpr UnixNanos kMs = 1'000'000;
constexpr UnixNanos kS = kNanosPerSecond;
constexpr UnixNanos kT0 = 1797318715 * kS;

// 1000 Hz mono keeps positions and milliseconds the same numbers.
SampleClock millis_clock(uint64_t capacity = 1'000'000) { return SampleClock(1000, 1, capacity); }

TEST(SampleClock, UnknownUntilTheFirstAnchor) {
  SampleClock c(48000, 2, 96000);
  EXPECT_FALSE(c.known());
  EXPECT_FALSE(c.time_of(0).has_value());
  EXPECT_FALSE(c.position_at(kT0).has_value());
}

TEST(SampleClock, WithoutAStreamItNeverKnows) {
  SampleClock c(0, 0, 96000);
  c.anchor(0, kT0);
  EXPECT_FALSE(c.known());
}

TEST(SampleClock, RunsAtTheNominalRateFromEachAnchor) {
  SampleClock c(48000, 2, 96000 * 60);
  c.anchor(0, kT0);
  EXPECT_EQ(c.time_of(0), kT0);
  EXPECT_EQ(c.time_of(1), kT0);          // the second channel of frame 0
  EXPECT_EQ(c.time_of(2), kT0 + 20833);  // 1/48000 s, floored to the nanosecond
  EXPECT_EQ(c.time_of(96000), kT0 + kS);
  EXPECT_EQ(c.position_at(kT0 + kS), 96000u);
  EXPECT_EQ(c.position_at(kT0 + kS + 1), 96002u);  // frame-aligned, never mid-frame
  // Each frame's own time maps back to it.
  for (uint64_t p = 0; p < 2000; p += 2) EXPECT_EQ(c.position_at(*c.time_of(p)), p) << p;
}

TEST(SampleClock, SkipsAnchorsThatAddNothing) {
  auto c = millis_clock();
  c.anchor(0, kT0);
  c.anchor(10, kT0 + 30 * kMs);          // 10 ms after the last: too close
  c.anchor(100, kT0 + 100 * kMs);        // predicted exactly
  c.anchor(200, kT0 + 200 * kMs + 999);  // within a microsecond
  EXPECT_EQ(c.anchor_count(), 1u);
  c.anchor(300, kT0 + 305 * kMs);
  c.anchor(305, kT0 + 400 * kMs, /*force=*/true);  // after a gap: kept however close
  ASSERT_EQ(c.anchor_count(), 3u);
  EXPECT_EQ(c.anchor_at(1), (ClockAnchor{300, kT0 + 305 * kMs}));
  EXPECT_EQ(c.time_of(299), kT0 + 299 * kMs);
  EXPECT_EQ(c.time_of(304), kT0 + 309 * kMs);
  EXPECT_EQ(c.time_of(305), kT0 + 400 * kMs);
}

TEST(SampleClock, AnchorTimesNeverGoBack) {
  auto c = millis_clock();
  c.anchor(0, kT0);
  c.anchor(1000, kT0 - 5 * kS);  // a wall clock stepped back
  ASSERT_EQ(c.anchor_count(), 2u);
  EXPECT_EQ(c.anchor_at(1).time, kT0);
  c.anchor(500, kT0 + 10 * kS, true);  // positions never go back either
  EXPECT_EQ(c.anchor_count(), 2u);
}

TEST(SampleClock, TheLastAnchorCanBeRetimed) {
  auto c = millis_clock();
  c.anchor(0, kT0);
  c.anchor(1000, kT0 + 1003 * kMs, true);
  c.anchor(1000, kT0 + 1001 * kMs);  // a better report for the same position
  ASSERT_EQ(c.anchor_count(), 2u);
  EXPECT_EQ(c.time_of(1000), kT0 + 1001 * kMs);
  c.anchor(1000, kT0 - kS);  // never before the anchor ahead of it
  EXPECT_EQ(c.time_of(1000), kT0);
}

TEST(SampleClock, TimeToPositionAcrossJumps) {
  auto c = millis_clock();
  c.anchor(0, kT0);
  c.anchor(1000, kT0 + 2 * kS, true);      // one second lost: a jump forward
  c.anchor(2000, kT0 + 2900 * kMs, true);  // a correction back by 100 ms
  struct Case {
    UnixNanos t;
    std::optional<uint64_t> position;
  } cases[] = {
      {kT0 - kMs, std::nullopt},  // position -1 would be the first
      {kT0 - kMs + 1, 0},
      {kT0, 0},
      {kT0 + 1, 1},
      {kT0 + 999 * kMs, 999},
      {kT0 + 999 * kMs + 1, 1000},  // inside the jump: the next recorded sample
      {kT0 + 1500 * kMs, 1000},
      {kT0 + 2 * kS, 1000},
      {kT0 + 2899 * kMs, 1899},
      {kT0 + 2900 * kMs, 2000},  // the overlap belongs to the later stretch
      {kT0 + 2950 * kMs, 2050},
  };
  for (const auto& k : cases) EXPECT_EQ(c.position_at(k.t), k.position) << k.t - kT0;
}

TEST(SampleClock, ExtendsBackBeforeTheFirstAnchor) {
  auto c = millis_clock();
  c.anchor(1000, kT0);
  EXPECT_EQ(c.time_of(500), kT0 - 500 * kMs);
  EXPECT_EQ(c.position_at(kT0 - 500 * kMs), 500u);
  EXPECT_EQ(c.position_at(kT0 - 500 * kMs + 1), 501u);
  EXPECT_EQ(c.position_at(kT0 - 1000 * kMs), 0u);
  EXPECT_EQ(c.position_at(kT0 - 1001 * kMs + 1), 0u);
  EXPECT_EQ(c.position_at(kT0 - 1001 * kMs), std::nullopt);  // position -1 would be the first
}

// Times from a request may lie anywhere a 64-bit count of nanoseconds
// reaches (year 1678 to 2262): far before the first anchor there is no
// position, far after the last it is clamped to the largest one, and
// nothing on the way overflows.
TEST(SampleClock, TimesFarFromTheAnchorsStayInRange) {
  SampleClock c(48000, 2, 96000);
  c.anchor(96000, kT0);
  c.anchor(192000, kT0 + kS);
  const UnixNanos lowest = std::numeric_limits<UnixNanos>::min();
  const UnixNanos highest = std::numeric_limits<UnixNanos>::max();
  EXPECT_EQ(c.position_at(lowest), std::nullopt);
  EXPECT_EQ(c.position_at(-7'669'788'483 * kS), std::nullopt);  // in the year 1726
  const std::optional<uint64_t> late = c.position_at(highest);
  ASSERT_TRUE(late.has_value());
  EXPECT_GT(*late, 192000u);
}

// Consecutive time ranges [t_i, t_i+1) must give consecutive position ranges:
// the time → position map never goes back, whatever the anchors did.
TEST(SampleClock, TimeRangesTilePositions) {
  std::mt19937_64 rng(7);
  SampleClock c(48000, 2, 96000 * 600);
  uint64_t p = 0;
  UnixNanos t = kT0;
  for (int i = 0; i < 200; ++i) {
    c.anchor(p, t, rng() % 5 == 0);
    p += 2 * (1 + rng() % 9600);
    // Mostly the nominal pace, with jitter both ways and the odd jump.
    t += static_cast<UnixNanos>(p % 9600) * 10'000 - 40 * kMs +
         static_cast<UnixNanos>(rng() % (90 * kMs));
  }
  uint64_t last = 0;
  for (UnixNanos q = kT0 - kS; q < t + kS; q += 1 + static_cast<UnixNanos>(rng() % (3 * kMs))) {
    auto pos = c.position_at(q);
    if (!pos) continue;
    EXPECT_GE(*pos, last) << q - kT0;
    EXPECT_EQ(*pos % 2, 0u);
    last = *pos;
  }
}

TEST(SampleClock, ForgetsWhatTheRingOverwrote) {
  auto c = millis_clock();
  c.anchor(0, kT0);
  c.anchor(100, kT0 + 150 * kMs);
  c.anchor(200, kT0 + 300 * kMs);
  c.forget_before(99);
  EXPECT_EQ(c.anchor_count(), 3u);
  c.forget_before(150);  // the anchor at 100 still times 150..199
  ASSERT_EQ(c.anchor_count(), 2u);
  EXPECT_EQ(c.anchor_at(0).position, 100u);
  EXPECT_EQ(c.time_of(150), kT0 + 200 * kMs);
  c.forget_before(1000);
  ASSERT_EQ(c.anchor_count(), 1u);  // the last anchor always stays
  EXPECT_EQ(c.time_of(1000), kT0 + 1100 * kMs);
}

TEST(SampleClock, StoreIsBoundedByTheRing) {
  // 2 s of ring at 1000 Hz: 100 anchors of 20 ms, plus slack.
  SampleClock c(1000, 1, 2000);
  for (uint64_t i = 0; i < 10'000; ++i)
    c.anchor(i * 25, kT0 + static_cast<UnixNanos>(i) * 30 * kMs);
  EXPECT_LE(c.anchor_count(), 164u);
  // Without pruning the oldest anchors went; the newest still hold.
  EXPECT_EQ(c.time_of(9999 * 25), kT0 + 9999 * 30 * kMs);
}

}  // namespace
}  // namespace auralith
