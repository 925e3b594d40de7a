// The one door into the ring: a window placed in one hold and walked in
// pieces that are exactly its samples, placed again where the first piece's
// hold finds it, refused once the writer overtakes it, read afresh on the
// one retry.

#include "ring/ring_cursor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace auralith {
namespace {

const StreamFormat kMono{48000, 1, SampleFormat::I16};

// Pushes the positions from..from + n as their own values, four at a time,
// so the storage wraps as it does under capture.
void push_counting(SharedRecorder<int16_t>& ring, uint64_t from, uint64_t n) {
  auto guard = ring.lock();
  for (uint64_t p = from; p < from + n; p += 4) {
    std::vector<int16_t> block;
    for (uint64_t i = p; i < std::min(p + 4, from + n); ++i)
      block.push_back(static_cast<int16_t>(i));
    guard->push_slice(block);
  }
}

// A ring of `capacity` whose sample at position p is p.
SharedRecorderPtr<int16_t> counting_ring(uint64_t capacity, uint64_t n) {
  auto ring = make_shared_recorder<int16_t>(capacity);
  push_counting(*ring, 0, n);
  return ring;
}

uint64_t total_of(SharedRecorder<int16_t>& ring) { return ring.lock()->total_written(); }

// Collects what a cursor visits, checking each piece against its position.
struct Collect {
  std::vector<int16_t> samples;
  uint64_t pieces = 0;
  uint64_t operator()(const RingPiece<int16_t>& piece) {
    EXPECT_EQ(piece.offset, samples.size());
    for (size_t i = 0; i < piece.samples.size(); ++i) {
      EXPECT_EQ(piece.samples[i], static_cast<int16_t>(piece.position + i));
    }
    samples.insert(samples.end(), piece.samples.begin(), piece.samples.end());
    ++pieces;
    return piece.samples.size();
  }
};

// Walks the cursor to its end; false at anything but pieces.
bool drain(RingCursor<int16_t>& cursor, uint64_t max_piece, Collect& seen) {
  for (;;) {
    auto step = cursor.next(max_piece, seen);
    if (!step.ok() || *step == CursorStep::Overtaken) return false;
    if (*step == CursorStep::End) return true;
  }
}

std::vector<int16_t> counting(uint64_t from, uint64_t n) {
  std::vector<int16_t> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(from + i);
  return out;
}

TEST(RingCursor, PiecesAreTheWindowOldestFirstWhereverItWraps) {
  struct Case {
    uint64_t pushed, end_back, count, max_piece, pieces;
  } cases[] = {
      {6, 0, 6, 4, 2},      // not full yet: storage from index 0
      {25, 2, 7, 3, 3},     // full, wraps inside the window: 16..22 lies at 6..9 then 0..2
      {25, 0, 10, 100, 2},  // the whole ring: split only where the storage wraps
      {30, 0, 10, 100, 1},  // the whole ring, oldest at index 0
      {25, 3, 0, 4, 0},     // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pushed << "/" << c.end_back << "/" << c.count);
    auto ring = counting_ring(10, c.pushed);
    auto placed = place_in_ring(*ring, CountBack{c.end_back, c.count}, kMono);
    ASSERT_TRUE(placed.ok()) << placed.error().error.message();
    RingCursor<int16_t> cursor(*ring, std::move(placed).value());
    Collect seen;
    ASSERT_TRUE(drain(cursor, c.max_piece, seen));
    EXPECT_EQ(seen.samples, counting(c.pushed - c.end_back - c.count, c.count));
    EXPECT_EQ(seen.pieces, c.pieces);
  }
}

// Between placing and the first piece the writer moves on: a window counted
// back keeps its distance from the newest sample, one at fixed positions is
// either still held or refused with the oldest position held.
TEST(RingCursor, TheFirstPieceTakesTheWindowWhereItsOwnHoldFindsIt) {
  auto ring = counting_ring(10, 20);
  auto back = place_in_ring(*ring, CountBack{0, 4}, kMono);
  auto held = place_in_ring(*ring, WindowAddress(FromPosition{14, uint64_t{4}}), kMono);
  auto gone = place_in_ring(*ring, WindowAddress(FromPosition{10, uint64_t{4}}), kMono);
  ASSERT_TRUE(back.ok() && held.ok() && gone.ok());
  EXPECT_EQ(back->placement, (WindowPlacement{16, 4, true}));
  push_counting(*ring, 20, 3);

  RingCursor<int16_t> moved(*ring, std::move(back).value());
  Collect a;
  ASSERT_TRUE(drain(moved, 100, a));
  EXPECT_EQ(moved.placement(), (WindowPlacement{19, 4, true}));
  EXPECT_EQ(a.samples, counting(19, 4));

  RingCursor<int16_t> still(*ring, std::move(held).value());
  Collect b;
  ASSERT_TRUE(drain(still, 100, b));
  EXPECT_EQ(b.samples, counting(14, 4));

  RingCursor<int16_t> lost(*ring, std::move(gone).value());
  Collect c;
  auto step = lost.next(100, c);
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().kind, WindowFailure::Kind::OutOfRange);
  EXPECT_EQ(step.error().error.message(),
            "start 10 is no longer held; the oldest position held is 13");
  EXPECT_EQ(step.error().oldest, std::optional<uint64_t>(13));
  EXPECT_TRUE(c.samples.empty());
}

// Sample `off` of a window with no slack survives exactly `off` pushes after
// the placement: one more and the cursor says so instead of visiting it.
TEST(RingCursor, AReaderTheWriterOvertookIsToldSoNeverGivenItsSamples) {
  auto ring = counting_ring(10, 30);
  auto placed = place_in_ring(*ring, CountBack{0, 10}, kMono);
  ASSERT_TRUE(placed.ok());
  RingCursor<int16_t> cursor(*ring, std::move(placed).value());
  Collect seen;
  ASSERT_EQ(*cursor.next(3, seen), CursorStep::Piece);  // 20..22, placed at 30
  push_counting(*ring, 30, 3);                          // overwrites 20..22 only
  ASSERT_EQ(*cursor.next(3, seen), CursorStep::Piece);  // 23..25
  push_counting(*ring, 33, 4);                          // reaches 26
  EXPECT_EQ(*cursor.next(3, seen), CursorStep::Overtaken);
  EXPECT_EQ(seen.samples, counting(20, 6));
  EXPECT_EQ(window_overtaken().message(), "window overtaken by the recorder before it was sent");
}

// A reader that has handed nothing out takes its one retry: the window
// placed afresh from the new head and read in a single hold.
TEST(RingCursor, ReadNowRetriesOnceFromTheNewHead) {
  auto ring = counting_ring(10, 30);
  auto placed = place_in_ring(*ring, CountBack{0, 10}, kMono);
  ASSERT_TRUE(placed.ok());
  RingCursor<int16_t> cursor(*ring, std::move(placed).value());
  std::vector<int16_t> out(10);
  std::vector<std::pair<uint64_t, uint64_t>> prepared;
  auto prepare = [&](uint64_t off, uint64_t n) {
    prepared.emplace_back(off, n);
    // The writer laps the window while the reader is between two holds.
    if (prepared.size() == 2) push_counting(*ring, total_of(*ring), 12);
  };
  auto copy = [&](const RingPiece<int16_t>& piece) -> uint64_t {
    std::copy(piece.samples.begin(), piece.samples.end(), out.begin() + piece.offset);
    return piece.samples.size();
  };
  ASSERT_TRUE(cursor.read_now(10, 4, prepare, copy).ok());
  EXPECT_EQ(out, counting(32, 10));
  EXPECT_EQ(cursor.placement(), (WindowPlacement{32, 10, true}));
  EXPECT_EQ(cursor.remaining(), 0u);
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 4}, {4, 4}, {0, 10}};
  EXPECT_EQ(prepared, expected);
}

// A cursor that places its address again follows a length that grew: the
// whole ring, asked for by an open stretch, is the whole ring at the first
// piece's hold.
TEST(RingCursor, AnAddressPlacedAgainMayHaveGrown) {
  auto ring = counting_ring(10, 6);
  const WindowAddress all = PositionSpan{};
  auto placed = place_in_ring(*ring, all, kMono);
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(placed->placement, (WindowPlacement{0, 6, false}));
  push_counting(*ring, 6, 2);
  RingCursor<int16_t> cursor(*ring, std::move(placed).value(), all, kMono);
  Collect seen;
  auto nothing = [](uint64_t, uint64_t) {};
  ASSERT_TRUE(cursor.read_now(UINT64_MAX, 3, nothing, seen).ok());
  EXPECT_EQ(seen.samples, counting(0, 8));
  EXPECT_EQ(cursor.placement(), (WindowPlacement{0, 8, false}));
}

TEST(RingCursor, APoisonedRingIsUnavailable) {
  auto ring = counting_ring(10, 10);
  auto placed = place_in_ring(*ring, CountBack{0, 4}, kMono);
  ASSERT_TRUE(placed.ok());
  testing::poison(*ring);
  auto again = place_in_ring(*ring, CountBack{0, 4}, kMono);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, WindowFailure::Kind::Unavailable);
  EXPECT_EQ(again.error().error.message(), "recorder unavailable");
  RingCursor<int16_t> cursor(*ring, std::move(placed).value());
  Collect seen;
  auto step = cursor.next(4, seen);
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().kind, WindowFailure::Kind::Unavailable);
}

// The walk of a ring no one writes any more splits where the storage wraps
// and where a piece is full, and stops at the first failure.
TEST(ForEachStoredPiece, WalksTheRunOldestFirstAndStopsAtAFailure) {
  const std::vector<int16_t> storage = counting(0, 10);
  std::vector<std::vector<int16_t>> pieces;
  auto all =
      for_each_stored_piece<int16_t>(storage, 7, 8, 4, [&](std::span<const int16_t> p) -> Status {
        pieces.emplace_back(p.begin(), p.end());
        return Status{};
      });
  EXPECT_TRUE(all.ok());
  const std::vector<std::vector<int16_t>> expected = {{7, 8, 9}, {0, 1, 2, 3}, {4}};
  EXPECT_EQ(pieces, expected);

  int calls = 0;
  auto stopped =
      for_each_stored_piece<int16_t>(storage, 7, 8, 4, [&](std::span<const int16_t>) -> Status {
        ++calls;
        if (calls == 2) return fail(AppError("disk full"));
        return {};
      });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "disk full");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace auralith
