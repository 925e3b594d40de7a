// The level trigger: a loud period starts a clip, one that begins before the
// clip's end extends it, and one after it starts another; periods are cut
// from the stream whatever the pieces it comes in.

#include "clips/level_trigger.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace auralith::testing {
namespace {

using Kind = TriggerEvent::Kind;

// A mono stream of silence with bursts [start, end) at half scale.
std::vector<int16_t> stream_with(uint64_t length,
                                 std::vector<std::pair<uint64_t, uint64_t>> bursts) {
  std::vector<int16_t> s(length, 0);
  for (auto [a, b] : bursts) {
    for (uint64_t i = a; i < b; ++i) s[i] = i % 2 == 0 ? 16384 : -16384;
  }
  return s;
}

std::vector<TriggerEvent> scan(const std::vector<int16_t>& s, size_t piece) {
  // -20 dBFS, 100 samples after, periods of 10 samples.
  LevelWatch<int16_t> watch(level_of_dbfs(-20), 100, 10, 0);
  std::vector<TriggerEvent> events;
  for (size_t at = 0; at < s.size(); at += piece) {
    watch.scan(std::span<const int16_t>(s).subspan(at, std::min(piece, s.size() - at)), events);
  }
  return events;
}

TEST(LevelTrigger, BurstsCloserThanTheAfterPartMakeOneClip) {
  // Bursts at 200..230 and 300..310 (70 apart: one clip), then at 600..620.
  const auto s = stream_with(1000, {{200, 230}, {300, 310}, {600, 620}});
  for (size_t piece : {1, 7, 10, 1000}) {
    const std::vector<TriggerEvent> events = scan(s, piece);
    std::vector<std::tuple<Kind, uint64_t>> starts;
    ASSERT_FALSE(events.empty()) << piece;
    EXPECT_EQ(events.front().kind, Kind::Start);
    EXPECT_EQ(events.front().loud_start, 200u);
    uint64_t end_of_first = 0;
    size_t clips = 0;
    for (const TriggerEvent& e : events) {
      if (e.kind == Kind::Start) ++clips;
      if (clips == 1) end_of_first = e.clip_end;
    }
    EXPECT_EQ(clips, 2u) << piece;
    EXPECT_EQ(end_of_first, 410u) << piece;  // 100 after the last loud period
    EXPECT_EQ(events.back().kind, Kind::Extend);
    EXPECT_EQ(events.back().clip_end, 720u);
  }
}

TEST(LevelTrigger, AQuietPeriodJustUnderTheLevelIsNoTrigger) {
  LevelTrigger trigger(level_of_dbfs(-20), 50);
  EXPECT_FALSE(trigger.feed(0, 10, 0.0999f));
  auto e = trigger.feed(10, 20, 0.1f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::Start);
  // The clip ends at 70: a loud period starting at 70 is a new clip.
  auto next = trigger.feed(70, 80, 1.0f);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, Kind::Start);
}

}  // namespace
}  // namespace auralith::testing
