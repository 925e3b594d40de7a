// Windows sent in pieces: the same bytes as the whole-window copy, the
// snapshot kept while the writer goes on, and a clean failure (never wrong
// bytes) once the writer laps what was not sent yet.

#include "readers/window_stream.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "readers/window.h"

namespace auralith {
namespace {

// A ring of `capacity` that received 0, 1, 2 … (n - 1), pushed in blocks.
template <RingSampleType S>
SharedRecorderPtr<S> filled_ring(uint64_t capacity, uint64_t n, uint64_t first = 0) {
  auto shared = make_shared_recorder<S>(capacity);
  auto g = shared->lock();
  std::vector<S> block;
  for (uint64_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<S, float>) {
      block.push_back(static_cast<float>((first + i) % 1000) / 1000.0f);
    } else {
      block.push_back(static_cast<S>(first + i));
    }
    if (block.size() == 4096) {
      g->push_slice(block);
      block.clear();
    }
  }
  g->push_slice(block);
  return shared;
}

template <RingSampleType S>
void push_more(SharedRecorder<S>& ring, uint64_t n) {
  std::vector<S> block(n, S{});
  ring.lock()->push_slice(block);
}

std::vector<uint8_t> drain(BodySource& source) {
  std::vector<uint8_t> out;
  for (;;) {
    auto piece = source.next();
    EXPECT_TRUE(piece.ok()) << piece.error().message();
    if (!piece.ok() || piece->empty()) break;
    out.insert(out.end(), piece->begin(), piece->end());
  }
  EXPECT_EQ(std::optional<uint64_t>(out.size()), source.size());
  return out;
}

template <RingSampleType S>
std::vector<uint8_t> whole(SharedRecorder<S>& ring, const WindowStreamPlan& p) {
  auto body = read_window_bytes(ring, p.end_back_samples, p.count_samples, p.format,
                                {p.sample_rate, p.channels, SampleTraits<S>::format});
  EXPECT_TRUE(body.ok());
  auto span = body->span();
  return {span.begin(), span.end()};
}

template <class S>
class WindowStreamTyped : public ::testing::Test {};
using SampleTypes = ::testing::Types<float, int16_t, uint16_t>;
TYPED_TEST_SUITE(WindowStreamTyped, SampleTypes);

// Windows across the wrap, of every length class relative to a piece, with
// nothing, part or all of them rescued: the bytes of the whole-window copy.
TYPED_TEST(WindowStreamTyped, PiecesMakeTheSameBytesAsTheWholeCopy) {
  using S = TypeParam;
  const uint64_t cap = 3 * kStreamPieceSamples + 1000;
  auto ring = filled_ring<S>(cap, cap + cap / 3);
  struct Case {
    uint64_t e, c;
  } windows[] = {
      {0, cap}, {0, 10},     {17, kStreamPieceSamples + 3}, {cap - 4, 4}, {1000, cap - 1000},
      {0, 0},   {cap + 5, 0}};
  for (SliceFormat format : {SliceFormat::Raw, SliceFormat::Wav}) {
    for (const Case& w : windows) {
      for (uint64_t horizon : {uint64_t{0}, uint64_t{5000}, cap}) {
        WindowStreamPlan plan{w.e, w.c, format, 48000, 1, horizon};
        auto stream = WindowStream<S>::open(ring, plan);
        ASSERT_TRUE(stream.ok()) << stream.error().error.message();
        EXPECT_EQ(drain(**stream), whole(*ring, plan)) << w.e << " " << w.c << " " << horizon;
        EXPECT_LE((*stream)->rescued_samples(), horizon);
      }
    }
  }
}

// The whole ring, the writer going on meanwhile: the stream still sends the
// ring as it was at the snapshot, as long as the writer stays within the
// horizon plus what the client has taken.
TEST(WindowStream, SendsTheSnapshotWhileTheWriterGoesOn) {
  const uint64_t cap = 4 * kStreamPieceSamples;
  auto ring = filled_ring<int16_t>(cap, cap + 123);
  WindowStreamPlan plan{0, cap, SliceFormat::Raw, 48000, 1, 20000};
  const std::vector<uint8_t> before = whole(*ring, plan);
  auto stream = WindowStream<int16_t>::open(ring, plan);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ((*stream)->rescued_samples(), 20000u);

  std::vector<uint8_t> sent;
  uint64_t pushed = 0;
  for (;;) {
    // The writer overwrites right up to what the stream still needs.
    const uint64_t taken = sent.size() / 2;
    const uint64_t safe = 20000 + (taken > 20000 ? taken - 20000 : 0);
    if (pushed < safe) {
      push_more(*ring, safe - pushed);
      pushed = safe;
    }
    auto piece = (*stream)->next();
    ASSERT_TRUE(piece.ok()) << piece.error().message();
    if (piece->empty()) break;
    sent.insert(sent.end(), piece->begin(), piece->end());
  }
  EXPECT_EQ(sent, before);
  EXPECT_GT(pushed, cap / 2);
}

TEST(WindowStream, AClientLappedByTheWriterGetsAFailureNotWrongBytes) {
  const uint64_t cap = 4 * kStreamPieceSamples;
  auto ring = filled_ring<int16_t>(cap, cap);
  WindowStreamPlan plan{0, cap, SliceFormat::Wav, 48000, 1, 1000};
  auto stream = WindowStream<int16_t>::open(ring, plan);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->next().ok());  // header and the rescued 1000 samples
  push_more(*ring, 1001);               // one past the first sample not yet copied
  auto piece = (*stream)->next();
  ASSERT_FALSE(piece.ok());
  EXPECT_EQ(piece.error().message(), "window overtaken by the recorder before it was sent");

  // A window with room behind it survives the same pushes.
  auto later = WindowStream<int16_t>::open(ring, {0, cap / 2, SliceFormat::Raw, 48000, 1, 1000});
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)->rescued_samples(), 0u);
  push_more(*ring, cap / 2);
  std::vector<uint8_t> bytes = drain(**later);
  EXPECT_EQ(bytes.size(), cap);
}

// Memory per stream is the header, the rescued part and one piece, whatever
// the window's length; the estimate made before the ring is touched covers it.
TEST(WindowStream, MemoryIsBoundedByHorizonAndPiece) {
  const uint64_t cap = 40 * kStreamPieceSamples;
  WindowStreamPlan full{0, cap, SliceFormat::Wav, 48000, 2, 96000};
  EXPECT_EQ(window_stream_memory<float>(full, cap), 68 + (96000 + kStreamPieceSamples) * 4);
  WindowStreamPlan recent{0, cap / 2, SliceFormat::Raw, 48000, 2, 96000};
  EXPECT_EQ(window_stream_memory<int16_t>(recent, cap),
            kStreamPieceSamples * 2);  // nothing to rescue
  WindowStreamPlan tiny{0, 10, SliceFormat::Raw, 48000, 2, 96000};
  EXPECT_EQ(window_stream_memory<int16_t>(tiny, cap), 20u);
  // The header the image really gets: plain for 16-bit stereo, extensible
  // for more channels, and with RF64's ds64 chunk past the 32-bit sizes.
  WindowStreamPlan empty{5, 0, SliceFormat::Wav, 48000, 2, 96000};
  EXPECT_EQ(window_stream_memory<int16_t>(empty, cap), 44u);
  WindowStreamPlan empty_surround{5, 0, SliceFormat::Wav, 48000, 6, 96000};
  EXPECT_EQ(window_stream_memory<int16_t>(empty_surround, cap), 68u);
  const uint64_t huge = uint64_t{1} << 31;  // 8 GiB of float samples
  WindowStreamPlan rf64{0, huge, SliceFormat::Wav, 48000, 8, 96000};
  EXPECT_EQ(window_stream_memory<float>(rf64, huge), 68 + 36 + (96000 + kStreamPieceSamples) * 4);
  WindowStreamPlan rf64_plain{0, huge, SliceFormat::Wav, 48000, 2, 96000};
  EXPECT_EQ(window_stream_memory<int16_t>(rf64_plain, huge),
            44 + 36 + (96000 + kStreamPieceSamples) * 2);
  WindowStreamPlan too_long{0, cap + 1, SliceFormat::Raw, 48000, 2, 96000};
  EXPECT_EQ(window_stream_memory<int16_t>(too_long, cap), 0u);
}

TEST(WindowStream, FailuresComeInTheWindowsOrder) {
  auto ring = filled_ring<int16_t>(8, 5);
  struct Case {
    WindowStreamPlan plan;
    WindowFailure::Kind kind;
    std::string message;
  } cases[] = {
      {{0, 6, SliceFormat::Raw, 48000, 1, 0},
       WindowFailure::Kind::OutOfRange,
       "count_samples exceeds available samples"},
      {{6, 1, SliceFormat::Wav, 48000, 2, 0},
       WindowFailure::Kind::OutOfRange,
       "end_back_samples exceeds available samples"},
      {{0, 3, SliceFormat::Wav, 48000, 2, 0},
       WindowFailure::Kind::Encoding,
       "The number of samples written is not a multiple of the number of channels."},
      {{0, 2, SliceFormat::Wav, 0, 2, 0},
       WindowFailure::Kind::Encoding,
       "failed to initialize WAV writer"},
  };
  for (const Case& c : cases) {
    auto s = WindowStream<int16_t>::open(ring, c.plan);
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_EQ(s.error().kind, c.kind);
    EXPECT_EQ(s.error().error.message(), c.message);
  }
}

}  // namespace
}  // namespace auralith
