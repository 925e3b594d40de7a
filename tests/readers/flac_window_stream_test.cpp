// FLAC windows sent in pieces: the same stream the one-block encoder makes of
// the window's samples (whose decoding flac_test checks), the snapshot kept
// while the writer goes on, a clean failure once the writer laps the client,
// and memory that stays within the stream's estimate however long the window.

#include "readers/flac_window_stream.h"

#include <malloc.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace auralith {
namespace {

// Noise with quiet stretches, so the encoder's output is neither tiny nor
// verbatim; u16 centred on its silence value.
template <RingSampleType S>
std::vector<S> samples_for(uint64_t n, uint64_t seed = 1) {
  std::vector<S> out(n);
  uint32_t x = static_cast<uint32_t>(seed * 2654435761u);
  for (uint64_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    const int v = (i / 5000) % 4 == 0 ? 0 : static_cast<int16_t>(x >> 16) / 8;
    out[i] = static_cast<S>(std::is_same_v<S, uint16_t> ? v + 32768 : v);
  }
  return out;
}

template <RingSampleType S>
SharedRecorderPtr<S> ring_with(uint64_t capacity, const std::vector<S>& samples) {
  auto ring = make_shared_recorder<S>(capacity);
  auto guard = ring->lock();
  for (size_t off = 0; off < samples.size(); off += 4096) {
    guard->push_slice(
        std::span<const S>(samples).subspan(off, std::min<size_t>(4096, samples.size() - off)));
  }
  return ring;
}

std::vector<uint8_t> drain(BodySource& source) {
  std::vector<uint8_t> out;
  for (;;) {
    auto piece = source.next();
    EXPECT_TRUE(piece.ok()) << piece.error().message();
    if (!piece.ok() || piece->empty()) break;
    EXPECT_LE(piece->size(), 2 * kFlacStreamPiece);
    out.insert(out.end(), piece->begin(), piece->end());
  }
  return out;
}

template <class S>
class FlacWindowStreamTyped : public ::testing::Test {};
using IntegerTypes = ::testing::Types<int16_t, uint16_t>;
TYPED_TEST_SUITE(FlacWindowStreamTyped, IntegerTypes);

// Windows across the wrap and across raw pieces, with frames split between
// pieces (3 and 7 channels), nothing, part or all of them rescued: the bytes
// the one-block encoder makes of the same samples.
TYPED_TEST(FlacWindowStreamTyped, PiecesMakeTheStreamOfTheWholeWindow) {
  using S = TypeParam;
  for (uint16_t channels : {uint16_t{1}, uint16_t{3}, uint16_t{7}, uint16_t{8}}) {
    const uint64_t cap = channels * 70000u;
    const std::vector<S> all = samples_for<S>(cap + cap / 3, channels);
    auto ring = ring_with<S>(cap, all);
    const std::vector<S> stored(all.end() - static_cast<ptrdiff_t>(cap), all.end());
    struct Case {
      uint64_t e, c;  // in frames
    } windows[] = {{0, 70000}, {0, 10}, {1234, 40000}, {0, 0}, {69999, 1}};
    for (const Case& w : windows) {
      for (uint64_t horizon : {uint64_t{0}, uint64_t{channels * 9000u}, cap}) {
        const uint64_t e = w.e * channels;
        const uint64_t c = w.c * channels;
        SCOPED_TRACE(::testing::Message()
                     << channels << "ch e=" << e << " c=" << c << " horizon=" << horizon);
        auto stream =
            FlacWindowStream<S>::open(ring, {e, c, SliceFormat::Flac, 48000, channels, horizon});
        ASSERT_TRUE(stream.ok()) << stream.error().error.message();
        EXPECT_FALSE((*stream)->size().has_value());
        const auto first = stored.end() - static_cast<ptrdiff_t>(e + c);
        const std::vector<S> window(first, first + static_cast<ptrdiff_t>(c));
        auto expected = write_flac_bytes<S>({48000, channels, SampleTraits<S>::format},
                                            std::span<const S>(window));
        ASSERT_TRUE(expected.ok());
        EXPECT_EQ(drain(**stream), *expected);
      }
    }
  }
}

// The writer going on right up to what the client has not taken yet: the
// stream still carries the window as it was at the request.
TEST(FlacWindowStream, SendsTheSnapshotWhileTheWriterGoesOn) {
  const uint64_t cap = 6 * kStreamPieceSamples;
  const std::vector<int16_t> all = samples_for<int16_t>(cap + 99);
  auto ring = ring_with<int16_t>(cap, all);
  const std::vector<int16_t> stored(all.end() - static_cast<ptrdiff_t>(cap), all.end());
  auto expected =
      write_flac_bytes<int16_t>({48000, 1, SampleFormat::I16}, std::span<const int16_t>(stored));
  ASSERT_TRUE(expected.ok());

  const uint64_t horizon = 30000;
  auto stream =
      FlacWindowStream<int16_t>::open(ring, {0, cap, SliceFormat::Flac, 48000, 1, horizon});
  ASSERT_TRUE(stream.ok());
  // The window reaches back to the oldest sample, so only its rescued part
  // keeps it whole while the writer goes on: push up to that much.
  std::vector<uint8_t> sent;
  std::vector<int16_t> block(4096);
  uint64_t pushed = 0;
  for (;;) {
    auto piece = (*stream)->next();
    ASSERT_TRUE(piece.ok()) << piece.error().message();
    if (piece->empty()) break;
    sent.insert(sent.end(), piece->begin(), piece->end());
    if (pushed + block.size() <= horizon) {
      ring->lock()->push_slice(block);
      pushed += block.size();
    }
  }
  EXPECT_EQ(sent, *expected);
  EXPECT_GT(pushed, 0u);
}

TEST(FlacWindowStream, AClientLappedByTheWriterGetsAFailureNotWrongBytes) {
  const uint64_t cap = 8 * kStreamPieceSamples;
  auto ring = ring_with<int16_t>(cap, samples_for<int16_t>(cap));
  auto stream = FlacWindowStream<int16_t>::open(ring, {0, cap, SliceFormat::Flac, 48000, 1, 1000});
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->next().ok());  // some samples taken, far from all
  ring->lock()->push_slice(std::vector<int16_t>(cap - 1000));
  Result<std::span<const uint8_t>> piece = std::span<const uint8_t>();
  do {
    piece = (*stream)->next();
  } while (piece.ok() && !piece->empty());
  ASSERT_FALSE(piece.ok());
  EXPECT_EQ(piece.error().message(), "window overtaken by the recorder before it was sent");
}

TEST(FlacWindowStream, FailuresComeInTheWindowsOrder) {
  auto ring = ring_with<int16_t>(8, std::vector<int16_t>{1, 2, 3, 4, 5});
  auto floats = ring_with<float>(8, std::vector<float>{0.5f, -0.5f});
  struct Case {
    WindowStreamPlan plan;
    bool use_floats;
    WindowFailure::Kind kind;
    std::string message;
  } cases[] = {
      {{0, 6, SliceFormat::Flac, 48000, 1, 0},
       false,
       WindowFailure::Kind::OutOfRange,
       "count_samples exceeds available samples"},
      {{6, 1, SliceFormat::Flac, 48000, 2, 0},
       false,
       WindowFailure::Kind::OutOfRange,
       "end_back_samples exceeds available samples"},
      {{0, 3, SliceFormat::Flac, 48000, 2, 0},
       false,
       WindowFailure::Kind::Encoding,
       "The number of samples written is not a multiple of the number of channels."},
      {{0, 3, SliceFormat::Flac, 48000, 9, 0},
       false,
       WindowFailure::Kind::Encoding,
       "FLAC holds 1 to 8 channels; this stream has 9"},
      {{0, 2, SliceFormat::Flac, 48000, 2, 0},
       true,
       WindowFailure::Kind::Encoding,
       "FLAC has no lossless form for float samples"},
      {{0, 4, SliceFormat::Flac, 48000, 2, 0},
       true,
       WindowFailure::Kind::OutOfRange,
       "count_samples exceeds available samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto failure = [&]() -> std::optional<WindowFailure> {
      if (c.use_floats) {
        auto s = FlacWindowStream<float>::open(floats, c.plan);
        if (s.ok()) return std::nullopt;
        return s.error();
      }
      auto s = FlacWindowStream<int16_t>::open(ring, c.plan);
      if (s.ok()) return std::nullopt;
      return s.error();
    }();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, c.kind);
    EXPECT_EQ(failure->error.message(), c.message);
  }
}

// Heap in use: glibc's counters of small and mapped blocks.
size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A minute of 8-channel 48 kHz audio: the stream's heap never grows past
// the estimate the budget is asked for, which is a small part of what it
// sends. (AddressSanitizer's allocator keeps no glibc counters.)
TEST(FlacWindowStream, MemoryStaysWithinItsEstimateWhateverTheLength) {
  const uint16_t channels = 8;
  const uint64_t cap = uint64_t{48000} * channels * 60;
  auto ring = make_shared_recorder<int16_t>(cap);
  for (uint64_t off = 0; off < cap; off += 1 << 20) {
    ring->lock()->push_slice(samples_for<int16_t>(std::min<uint64_t>(1 << 20, cap - off), off));
  }
  // A rescue horizon of one second, so that the part every window holds
  // whatever its length is small beside the window.
  const WindowStreamPlan plan{0,     cap,      SliceFormat::Flac,
                              48000, channels, uint64_t{48000} * channels};
  const uint64_t estimate = flac_window_stream_memory<int16_t>(plan, cap);

  const size_t before = heap_in_use();
  size_t peak = before;
  uint64_t sent = 0;
  {
    auto stream = FlacWindowStream<int16_t>::open(ring, plan);
    ASSERT_TRUE(stream.ok());
    for (;;) {
      auto piece = (*stream)->next();
      ASSERT_TRUE(piece.ok());
      peak = std::max(peak, heap_in_use());
      if (piece->empty()) break;
      sent += piece->size();
    }
  }
  EXPECT_LT(estimate, sent / 8) << sent;
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no glibc heap counters under AddressSanitizer";
#endif
  EXPECT_LE(peak - before, estimate);
}

}  // namespace
}  // namespace auralith
