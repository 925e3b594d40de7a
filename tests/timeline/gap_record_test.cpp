/*
 * Feeds gaps of known position, length, cause and time to a GapRecord and checks its two views of
 * them. The held list answers range queries and is pruned or bounded, while the totals per cause
 * go on counting everything added. Adjoining gaps of one cause must merge in both views.
 */
#include "timeline/gap_record.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(GapRecord, KeepsHeldGapsAndRunTotals) {
  GapRecord r;
  r.add({100, 50, GapCause::Overrun, 1});
  r.add({400, 0, GapCause::Overrun, 2});  // nothing filled: not a gap
  r.add({500, 20, GapCause::Suspend, 3});
  r.add({900, 10, GapCause::Overrun, 4});
  EXPECT_EQ(r.held().size(), 3u);
  EXPECT_EQ(r.totals(GapCause::Overrun).gaps, 2u);
  // 50 + 10; the empty gap at 400 adds to neither count.
  EXPECT_EQ(r.totals(GapCause::Overrun).samples, 60u);
  EXPECT_EQ(r.totals(GapCause::Suspend).samples, 20u);

  // Ranges and gaps are both half-open: the gap at 100 covers 100 to 149, so a range ending at 100
  // or starting at 150 misses it. An empty range finds nothing, even inside a gap.
  struct Case {
    uint64_t start, end;
    std::vector<uint64_t> positions;
  } cases[] = {
      {0, 100, {}},           {0, 101, {100}},   {149, 150, {100}},
      {150, 500, {}},         {150, 501, {500}}, {0, 2000, {100, 500, 900}},
      {510, 910, {500, 900}}, {120, 120, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> got;
    for (const Gap& g : r.overlapping(c.start, c.end)) got.push_back(g.position);
    EXPECT_EQ(got, c.positions) << c.start << ".." << c.end;
  }

  r.forget_before(150);  // the first gap ends exactly there
  ASSERT_EQ(r.held().size(), 2u);
  EXPECT_EQ(r.held().front().position, 500u);
  r.forget_before(505);  // partly overwritten: still held
  EXPECT_EQ(r.held().size(), 2u);
  EXPECT_EQ(r.totals(GapCause::Overrun).gaps, 2u);  // totals outlive the ring
}

TEST(GapRecord, ContinuedSilenceIsOneGap) {
  GapRecord r;
  r.add({100, 50, GapCause::Overrun, 7});
  // Starts at 100 + 50, exactly where the first ends, so the two merge and the earlier time, 7, is
  // kept.
  r.add({150, 50, GapCause::Overrun, 9});
  r.add({200, 10, GapCause::Suspend, 9});  // another cause: another gap
  ASSERT_EQ(r.held().size(), 2u);
  EXPECT_EQ(r.held().front(), (Gap{100, 100, GapCause::Overrun, 7}));
  EXPECT_EQ(r.totals(GapCause::Overrun).gaps, 1u);
  EXPECT_EQ(r.totals(GapCause::Overrun).samples, 100u);
}

TEST(GapRecord, BoundedWhenTheDeviceNeverRecovers) {
  GapRecord r;
  // Each gap fills 5 of every 10 samples, so none adjoin and merge; the last starts at 9,999 * 10.
  for (uint64_t i = 0; i < 10'000; ++i) r.add({i * 10, 5, GapCause::Overrun, 0});
  EXPECT_LE(r.held().size(), 4096u);
  EXPECT_EQ(r.held().back().position, 99'990u);
  EXPECT_EQ(r.totals(GapCause::Overrun).gaps, 10'000u);
}

TEST(GapRecord, CauseLabels) {
  EXPECT_EQ(gap_cause_label(GapCause::Overrun), "overrun");
  EXPECT_EQ(gap_cause_label(GapCause::Suspend), "suspend");
}

}  // namespace
}  // namespace auralith
