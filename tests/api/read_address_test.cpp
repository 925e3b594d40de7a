/*
 * Tests the two steps from a query string to a window of ring positions: parse_read_query() makes
 * an address and a format of the string, and place_window() resolves the address against the
 * ring's counters and sample clock. Table rows go through check_parse() or check_place(), and each
 * row holds either the expected value or the exact error message. Placement rows are parsed first,
 * so they cover both steps. The placement tests each build their own Ring, with the same counters
 * and clock.
 */
#include "api/read_address.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

constexpr UnixNanos kMs = 1'000'000;
constexpr UnixNanos kT0 = 1797318715 * kNanosPerSecond;  // 2026-12-15T07:11:55Z

// An empty expected selects the failure branch, and error must then be set, because it is compared
// with the message.
struct ParseCase {
  const char* query;
  std::optional<ReadQuery> expected;  // or the message
  const char* error = nullptr;
};

void check_parse(const ParseCase& c) {
  auto got = parse_read_query(build_query_map(c.query));
  if (c.expected) {
    // A failed ASSERT returns only from this helper, so the caller's loop still checks the
    // remaining rows.
    ASSERT_TRUE(got.ok()) << c.query << ": " << got.error().message();
    EXPECT_EQ(*got, *c.expected) << c.query;
  } else {
    ASSERT_FALSE(got.ok()) << c.query;
    EXPECT_EQ(got.error().message(), c.error) << c.query;
  }
}

// Wav is the default here, so rows without a format parameter also check what the parser chooses
// when none is given.
ReadQuery q(ReadAddress a, SliceFormat f = SliceFormat::Wav) { return {std::move(a), f}; }

TEST(ReadQueryParse, EachForm) {
  // DecimalSeconds holds whole seconds and nanoseconds, so 1.25 is {1, 250000000}. In CountBack
  // and DurationBack the distance back from the end comes first and the length second, the reverse
  // of the order in most queries below.
  const DecimalSeconds zero{0, 0};
  const ParseCase cases[] = {
      // The original form, as it always was.
      {"count_samples=10", q(CountBack{0, 10})},
      {"end_back_samples=5&count_samples=10&format=raw", q(CountBack{5, 10}, SliceFormat::Raw)},
      {"", {}, "missing count_samples"},
      {"end_back_samples=x&count_samples=1", {}, "invalid end_back_samples"},
      {"count_samples=1&format=flac", q(CountBack{0, 1}, SliceFormat::Flac)},
      {"count_samples=1&format=ogg", {}, "unsupported format: ogg"},
      // By duration.
      {"seconds=30", q(DurationBack{zero, {30, 0}})},
      {"seconds=0.5&end_back_seconds=1.25&format=raw",
       q(DurationBack{{1, 250000000}, {0, 500000000}}, SliceFormat::Raw)},
      {"end_back_seconds=2", {}, "missing seconds"},
      {"seconds=-1", {}, "invalid seconds"},
      {"seconds=1e3", {}, "invalid seconds"},
      {"seconds=", {}, "invalid seconds"},
      {"seconds=1&end_back_seconds=x", {}, "invalid end_back_seconds"},
      {"seconds=1&format=WAV", {}, "unsupported format: WAV"},
      // By clock: RFC 3339 with Z or an offset ('+' must be %2B, or arrives
      // as a space, which is read as '+'), or Unix seconds.
      {"from=2026-12-15T07:11:55Z&to=2026-12-15T07:12:00.5Z", q(ClockSpan{kT0, kT0 + 5500 * kMs})},
      {"from=2026-12-15T08:11:55%2B01:00", q(ClockSpan{kT0, std::nullopt})},
      {"from=2026-12-15T08:11:55+01:00", q(ClockSpan{kT0, std::nullopt})},
      {"from=1797318715.25&to=1797318716", q(ClockSpan{kT0 + 250 * kMs, kT0 + 1000 * kMs})},
      {"from=1797318715&to=1797318715", q(ClockSpan{kT0, kT0})},
      {"to=1797318715", {}, "missing from"},
      {"from=yesterday", {}, "invalid from"},
      {"from=2026-12-15T07:11:55", {}, "invalid from"},
      {"from=1797318715&to=-1", {}, "invalid to"},
      {"from=1797318716&to=1797318715", {}, "from is later than to"},
      // By position.
      {"start=96000", q(FromPosition{96000, std::monostate{}})},
      {"start=96000&count_samples=4800", q(FromPosition{96000, uint64_t{4800}})},
      {"start=0&seconds=1.5&format=raw",
       q(FromPosition{0, DecimalSeconds{1, 500000000}}, SliceFormat::Raw)},
      {"start=x", {}, "invalid start"},
      {"start=-2&count_samples=2", {}, "invalid start"},
      {"start=2&count_samples=x", {}, "invalid count_samples"},
      {"start=2&seconds=x", {}, "invalid seconds"},
      {"start=2&format=flac", q(FromPosition{2, std::monostate{}}, SliceFormat::Flac)},
      {"start=2&format=ogg", {}, "unsupported format: ogg"},
  };
  for (const auto& c : cases) check_parse(c);
}

// A start may take its length from count_samples or from seconds, but not from both. The expected
// messages also fix which of the two clashing keys is named first, whatever their order in the
// query.
TEST(ReadQueryParse, ExactlyOneForm) {
  const ParseCase cases[] = {
      {"start=0&end_back_samples=0", {}, "end_back_samples cannot be combined with start"},
      {"start=0&count_samples=2&seconds=1", {}, "count_samples cannot be combined with seconds"},
      {"start=0&end_back_seconds=1", {}, "end_back_seconds cannot be combined with start"},
      {"start=0&from=1", {}, "from cannot be combined with start"},
      {"from=1&count_samples=5", {}, "count_samples cannot be combined with from"},
      {"to=1&seconds=5", {}, "seconds cannot be combined with to"},
      {"from=1&end_back_samples=5", {}, "end_back_samples cannot be combined with from"},
      {"seconds=1&count_samples=5", {}, "count_samples cannot be combined with seconds"},
      {"end_back_seconds=1&end_back_samples=5",
       {},
       "end_back_samples cannot be combined with end_back_seconds"},
      // Mixing is judged before the values.
      {"seconds=x&count_samples=y", {}, "count_samples cannot be combined with seconds"},
      // Keys of no form are ignored, as they always were.
      {"seconds=1&channel=2", q(DurationBack{{0, 0}, {1, 0}})},
  };
  for (const auto& c : cases) check_parse(c);
}

// A stereo ring at 1000 Hz (2000 samples a second) of 2000 samples that has
// seen 5000: it holds positions 3000..4999. Position p was recorded at
// T0 + p/2 ms, except that from position 4000 on, the clock jumped 10 s
// (audio lost and filled).
struct Ring {
  // Of 5000 samples seen, the last 2000 are held, so the oldest position is 5000 - 2000 = 3000.
  // The 1000 is 5000 modulo 2000.
  RingCounters counters{2000, 1000, 2000, 5000, 0.0f};
  SampleClock clock{1000, 2, 2000};
  Ring() {
    clock.anchor(0, kT0);
    // Position 4000 is frame 2000, which at 1000 Hz would fall at T0 + 2 s; anchoring it at T0 +
    // 12 s makes the jump of 10 s.
    clock.anchor(4000, kT0 + 12'000 * kMs, true);
  }
};

// kind is compared only for rows that fail. It defaults to OutOfRange, so rows that expect
// BadRequest have to say so.
struct PlaceCase {
  const char* query;
  std::optional<WindowPlacement> expected;
  const char* error = nullptr;
  WindowFailure::Kind kind = WindowFailure::Kind::OutOfRange;
};

void check_place(const Ring& ring, const PlaceCase& c) {
  auto query = parse_read_query(build_query_map(c.query));
  ASSERT_TRUE(query.ok()) << c.query << ": " << query.error().message();
  // The rate of 1000 and the 2 channels must match those that Ring gives its clock, or durations
  // and times would be placed on different scales.
  auto got = place_window(query->address, ring.counters, ring.clock, 1000, 2);
  if (c.expected) {
    ASSERT_TRUE(got.ok()) << c.query << ": " << got.error().error.message();
    EXPECT_EQ(got->start, c.expected->start) << c.query;
    EXPECT_EQ(got->count, c.expected->count) << c.query;
    // Only windows counted back from the newest sample move with it.
    EXPECT_EQ(got->follows_head, std::holds_alternative<CountBack>(query->address) ||
                                     std::holds_alternative<DurationBack>(query->address))
        << c.query;
  } else {
    ASSERT_FALSE(got.ok()) << c.query;
    EXPECT_EQ(got.error().kind, c.kind) << c.query;
    EXPECT_EQ(got.error().error.message(), c.error) << c.query;
  }
}

TEST(PlaceWindow, CountedBackKeepsItsTexts) {
  Ring ring;
  // An empty window may reach back too far: 9999 with count 0 is moved to the oldest position,
  // 3000. With samples to read, the offset, the count and then their sum must fit, so 1 and 2000
  // pass singly but fail together as 2001.
  const PlaceCase cases[] = {
      {"count_samples=3", WindowPlacement{4997, 3}},  // sample-exact, not frames
      {"end_back_samples=2000&count_samples=0", WindowPlacement{3000, 0}},
      {"end_back_samples=9999&count_samples=0", WindowPlacement{3000, 0}},
      {"end_back_samples=2001&count_samples=1", {}, "end_back_samples exceeds available samples"},
      {"count_samples=2001", {}, "count_samples exceeds available samples"},
      {"end_back_samples=1&count_samples=2000", {}, "requested window exceeds available samples"},
  };
  for (const auto& c : cases) check_place(ring, c);
  // Calls place_window() directly because check_place() does not look at oldest, which stays empty
  // for a window counted back.
  auto failed = place_window(CountBack{0, 2001}, ring.counters, ring.clock, 1000, 2);
  EXPECT_FALSE(failed.error().oldest.has_value());  // its answers stay as they were
}

TEST(PlaceWindow, ByDurationRoundsToFrames) {
  Ring ring;
  // Each duration is rounded to frames by itself, with halves going up. In the third row 0.0025 s
  // becomes 3 frames, or 6 samples, which puts the end at 4994; 0.0015 s becomes 2 frames, or 4
  // samples, and the start is 4990. The last row is 2^64 - 1 seconds, whose frame count does not
  // fit in 64 bits and must be refused, not wrapped to a small number.
  const PlaceCase cases[] = {
      {"seconds=0.5", WindowPlacement{4000, 1000}},
      {"seconds=0.0004", WindowPlacement{5000, 0}},  // 0.4 frames
      {"seconds=0.0015&end_back_seconds=0.0025",
       WindowPlacement{4990, 4}},  // 1.5 -> 2, 2.5 -> 3 frames
      {"seconds=1", WindowPlacement{3000, 2000}},
      {"seconds=0&end_back_seconds=100", WindowPlacement{3000, 0}},
      {"seconds=1.001", {}, "seconds exceeds available samples"},
      {"seconds=0.1&end_back_seconds=1.001", {}, "end_back_seconds exceeds available samples"},
      {"seconds=0.5&end_back_seconds=0.6", {}, "requested window exceeds available samples"},
      {"seconds=18446744073709551615", {}, "seconds exceeds available samples"},
  };
  for (const auto& c : cases) check_place(ring, c);
}

TEST(PlaceWindow, ByPosition) {
  Ring ring;
  // Position 5000 is the next to be written, so starting there gives an empty window, while 5002
  // is refused. Misaligned starts and counts are BadRequest, since they would be wrong whatever
  // the ring holds. In the last row start + count is 2^64 + 2, which would wrap to 2 in 64 bits;
  // the row checks that it still counts as past the newest sample.
  const PlaceCase cases[] = {
      {"start=3000", WindowPlacement{3000, 2000}},
      {"start=4000&count_samples=200", WindowPlacement{4000, 200}},
      {"start=4800&seconds=0.1", WindowPlacement{4800, 200}},
      {"start=5000", WindowPlacement{5000, 0}},  // nothing new yet
      {"start=4998&count_samples=2", WindowPlacement{4998, 2}},
      {"start=3001", {}, "start is not on a frame boundary", WindowFailure::Kind::BadRequest},
      {"start=3000&count_samples=3",
       {},
       "count_samples is not a whole number of frames",
       WindowFailure::Kind::BadRequest},
      {"start=2998&count_samples=2",
       {},
       "start 2998 is no longer held; the oldest position held is 3000"},
      {"start=4998&count_samples=4",
       {},
       "requested window ends after the newest sample; the next position is 5000"},
      {"start=5002",
       {},
       "requested window ends after the newest sample; the next position is 5000"},
      {"start=18446744073709551614&count_samples=4",
       {},
       "requested window ends after the newest sample; the next position is 5000"},
  };
  for (const auto& c : cases) check_place(ring, c);
  auto behind = place_window(FromPosition{0, uint64_t{2}}, ring.counters, ring.clock, 1000, 2);
  // The oldest position is also returned as a value, so a caller that fell behind need not take it
  // from the message.
  EXPECT_EQ(behind.error().oldest, 3000u);
}

TEST(PlaceWindow, ByClock) {
  Ring ring;
  // Position 3000 was recorded at T0 + 1.5 s; 3999 at T0 + 1.9995 s; 4000 at
  // T0 + 12 s; the newest, 4999, at T0 + 12.4995 s; the next at T0 + 12.5 s.
  const PlaceCase cases[] = {
      {"from=1797318716.5&to=1797318716.6", WindowPlacement{3000, 200}},
      {"from=1797318716.5", WindowPlacement{3000, 2000}},
      {"from=1797318716.5001&to=1797318716.5001", WindowPlacement{3002, 0}},
      {"from=1797318716.4991", WindowPlacement{3000, 2000}},  // no sample between it and 3000
      // A time inside the lost stretch starts at the first sample after it.
      {"from=1797318720&to=1797318727.1", WindowPlacement{4000, 200}},
      {"from=2026-12-15T07:12:07.4Z", WindowPlacement{4800, 200}},
      {"from=2026-12-15T08:12:07.4%2B01:00&to=2026-12-15T07:12:07.5Z", WindowPlacement{4800, 200}},
      {"from=1797318716.499",
       {},
       "from is earlier than the oldest sample held (2026-12-15T07:11:56.500000Z, position 3000)"},
      {"from=1797318727.5&to=1797318727.5005",
       {},
       "to is later than the newest sample held (recorded up to 2026-12-15T07:12:07.500000Z)"},
      {"from=1797318728",
       {},
       "from is later than the newest sample held (recorded up to 2026-12-15T07:12:07.500000Z)"},
  };
  for (const auto& c : cases) check_place(ring, c);

  // Consecutive time ranges give consecutive windows.
  uint64_t next = 3000;
  // The extra 7 ns make the range limits drift off the frame times, so rounding at a shared limit
  // is tested: each sample must fall into exactly one window. Ranges inside the lost stretch give
  // empty windows at 4000. As t stays below T0 + 12.1 s, the last range ends before T0 + 12.5 s
  // and is never refused as too late.
  for (UnixNanos t = kT0 + 1500 * kMs; t < kT0 + 12'100 * kMs; t += 333 * kMs + 7) {
    auto w = place_window(ClockSpan{t, t + 333 * kMs + 7}, ring.counters, ring.clock, 1000, 2);
    ASSERT_TRUE(w.ok()) << t;
    EXPECT_EQ(w->start, next);
    next = w->end();
  }

  // A clock without an anchor cannot relate times to positions, so the span fails even though the
  // counters report 2000 samples held.
  SampleClock unknown(1000, 2, 2000);
  auto none = place_window(ClockSpan{kT0, std::nullopt}, ring.counters, unknown, 1000, 2);
  EXPECT_EQ(none.error().error.message(), "no samples recorded yet");
}

}  // namespace
}  // namespace auralith
