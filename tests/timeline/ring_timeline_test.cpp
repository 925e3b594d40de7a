#include "timeline/ring_timeline.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

constexpr UnixNanos kMs = 1'000'000;
constexpr UnixNanos kT0 = 1797318715 * kNanosPerSecond;

// 1000 Hz stereo: 200 samples are 100 ms.
RingTimeline timeline() { return RingTimeline({1000, 2, SampleFormat::I16}, 20000); }

TEST(RingTimeline, SettlingReportsRetimeTheWholeRun) {
  RingTimeline t = timeline();
  // The first report came late (a slow wake-up), later ones less so; the
  // capture side passes on the best so far. While the stream settles, each
  // better one moves the start of the run.
  const UnixNanos best_lag[] = {3 * kMs, 2 * kMs, 50'000, 50'000};
  uint64_t p = 0;
  for (UnixNanos lag : best_lag) {
    BlockTiming b;
    b.time = kT0 + static_cast<UnixNanos>(p / 2) * kMs + lag;
    b.restarted = p == 0;
    b.settling = true;
    t.note_block(p, 200, b, 0);
    p += 200;
  }
  EXPECT_EQ(t.clock().anchor_count(), 1u);
  EXPECT_EQ(t.clock().time_of(0), kT0 + 50'000);
  EXPECT_EQ(t.clock().time_of(600), kT0 + 300 * kMs + 50'000);
}

TEST(RingTimeline, GapsAreTimedByTheAudioBeforeThemAndPruned) {
  RingTimeline t = timeline();
  BlockTiming on_time;
  on_time.time = kT0;
  on_time.restarted = true;
  t.note_block(0, 200, on_time, 0);
  BlockTiming silence;
  silence.gap = GapCause::Suspend;
  t.note_block(200, 100, silence, 0);
  t.note_block(300, 100, silence, 0);  // the same loss, in a second block
  BlockTiming back;
  back.time = kT0 + 5 * kNanosPerSecond;
  back.restarted = true;
  t.note_block(400, 200, back, 0);
  ASSERT_EQ(t.gaps().held().size(), 1u);
  EXPECT_EQ(t.gaps().held().front(), (Gap{200, 200, GapCause::Suspend, kT0 + 100 * kMs}));
  EXPECT_EQ(t.clock().time_of(400), kT0 + 5 * kNanosPerSecond);

  t.note_block(600, 200, BlockTiming{}, 400);  // the ring moved past the gap
  EXPECT_TRUE(t.gaps().held().empty());
  EXPECT_EQ(t.gaps().totals(GapCause::Suspend).samples, 200u);
  EXPECT_EQ(t.clock().anchor_count(), 1u);
}

}  // namespace
}  // namespace auralith
