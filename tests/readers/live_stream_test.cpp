// A live stream over a small ring in memory: what it hands out as the ring
// grows, wraps and laps it.

#include "readers/live_stream.h"

#include <cstring>

#include <gtest/gtest.h>

namespace auralith {
namespace {

constexpr StreamFormat kMono{8000, 1, SampleFormat::I16};
constexpr uint64_t kCapacity = 100;

// Pushes the counter (sample k holds k) from `from` on, in blocks of 7, as
// the capture side does, so every push publishes its total.
void push_counter(SharedRecorder<int16_t>& ring, uint64_t from, uint64_t n) {
  for (uint64_t p = from; p < from + n; p += 7) {
    std::vector<int16_t> block;
    for (uint64_t i = p; i < std::min(p + 7, from + n); ++i)
      block.push_back(static_cast<int16_t>(i));
    ring.lock().push_block(block, BlockTiming{});
  }
}

std::vector<int16_t> samples_of(std::span<const uint8_t> bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

std::vector<int16_t> counter(uint64_t from, uint64_t n) {
  std::vector<int16_t> out;
  for (uint64_t i = from; i < from + n; ++i) out.push_back(static_cast<int16_t>(i));
  return out;
}

// Everything the stream has now, piece by piece, up to its first empty one.
std::vector<int16_t> take_all(LiveStream<int16_t>& s) {
  std::vector<int16_t> out;
  for (;;) {
    auto piece = s.next();
    EXPECT_TRUE(piece.ok()) << piece.error().message();
    if (!piece.ok() || piece->empty()) return out;
    auto got = samples_of(*piece);
    out.insert(out.end(), got.begin(), got.end());
  }
}

TEST(LiveStream, HandsOutWhatIsHeldThenEachPushAcrossTheWrapThenWaits) {
  auto ring = make_shared_recorder<int16_t>(kCapacity, kMono);
  push_counter(*ring, 0, 50);
  auto s = LiveStream<int16_t>::open(ring, 20, SliceFormat::Raw, kMono);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(take_all(**s), counter(20, 30));
  // Nothing new: an empty piece, and the stream goes on.
  EXPECT_EQ(take_all(**s), std::vector<int16_t>{});
  // Past the end of the storage and round again, in one go and in small steps.
  push_counter(*ring, 50, 90);
  EXPECT_EQ(take_all(**s), counter(50, 90));
  for (uint64_t p = 140; p < 260; p += 7) {
    push_counter(*ring, p, 7);
    EXPECT_EQ(take_all(**s), counter(p, 7));
  }
  EXPECT_EQ((*s)->position(), 266u);
}

// Raw samples, and Opus, whose header goes out before any sample is read.
TEST(LiveStream, AStreamTheRingLappedFailsAndNeverSendsItsSamples) {
  for (const LiveEncoding& encoding :
       {LiveEncoding{SliceFormat::Raw}, LiveEncoding{OggOpusEncoding{}}}) {
    const bool opus = std::holds_alternative<OggOpusEncoding>(encoding);
    SCOPED_TRACE(opus ? "opus" : "raw");
    auto ring = make_shared_recorder<int16_t>(kCapacity, kMono);
    push_counter(*ring, 0, 50);
    auto s = LiveStream<int16_t>::open(ring, 10, encoding, kMono);
    ASSERT_TRUE(s.ok());
    push_counter(*ring, 50, 70);  // position 10 is gone: the oldest held is 20
    if (opus) {
      auto head = (*s)->next();
      ASSERT_TRUE(head.ok());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(head->data()), 4), "OggS");
    }
    auto piece = (*s)->next();
    ASSERT_FALSE(piece.ok());
    EXPECT_EQ(piece.error().message(),
              "stream overtaken by the recorder at position 10: its client fell a whole ring "
              "behind");
  }
}

TEST(LiveStream, WavOpensWithBothSizesOpenEnded) {
  auto ring = make_shared_recorder<int16_t>(kCapacity, kMono);
  push_counter(*ring, 0, 10);
  auto s = LiveStream<int16_t>::open(ring, 4, SliceFormat::Wav, kMono);
  ASSERT_TRUE(s.ok());
  auto head = (*s)->next();
  ASSERT_TRUE(head.ok());
  const std::string h(reinterpret_cast<const char*>(head->data()), head->size());
  ASSERT_EQ(h.size(), 44u);
  EXPECT_EQ(h.substr(0, 12), std::string("RIFF\xff\xff\xff\xffWAVE", 12));
  EXPECT_EQ(h.substr(36), std::string("data\xff\xff\xff\xff", 8));
  EXPECT_EQ(take_all(**s), counter(4, 6));
}

}  // namespace
}  // namespace auralith
