#include "readers/window.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/encode.h"

namespace auralith {
namespace {

// A shared ring of capacity 8 that received the samples 1 .. n in order.
SharedRecorderPtr<int16_t> ring_of(uint64_t n) {
  auto shared = make_shared_recorder<int16_t>(8);
  auto g = shared->lock();
  std::vector<int16_t> block;
  for (uint64_t i = 1; i <= n; ++i) block.push_back(static_cast<int16_t>(i));
  // Two pushes so the full ring has wrapped through push_slice's split copy.
  g->push_slice(std::span<const int16_t>(block).first(n / 2));
  g->push_slice(std::span<const int16_t>(block).subspan(n / 2));
  return shared;
}

std::vector<int16_t> seq(int from, int to) {
  std::vector<int16_t> v;
  for (int i = from; i <= to; ++i) v.push_back(static_cast<int16_t>(i));
  return v;
}

struct WindowCase {
  uint64_t filled;  // samples 1 .. filled pushed into capacity 8
  uint64_t end_back;
  uint64_t count;
  std::vector<int16_t> expected;
  const char* error;  // nullptr when the window is expected
};

const WindowCase kCases[] = {
    {10, 0, 3, {8, 9, 10}, nullptr},
    {10, 2, 3, {6, 7, 8}, nullptr},
    {10, 0, 8, seq(3, 10), nullptr},
    {10, 7, 1, {3}, nullptr},
    {10, 5, 3, {3, 4, 5}, nullptr},
    {10, 0, 0, {}, nullptr},
    {10, 100, 0, {}, nullptr},
    {10, 9, 1, {}, "end_back_samples exceeds available samples"},
    {10, 0, 9, {}, "count_samples exceeds available samples"},
    {10, 9, 9, {}, "end_back_samples exceeds available samples"},
    {10, 5, 4, {}, "requested window exceeds available samples"},
    {10, 8, 1, {}, "requested window exceeds available samples"},
    {5, 0, 5, seq(1, 5), nullptr},
    {5, 1, 2, {3, 4}, nullptr},
    {5, 0, 6, {}, "count_samples exceeds available samples"},
    {5, 5, 1, {}, "requested window exceeds available samples"},
    {0, 0, 1, {}, "count_samples exceeds available samples"},
    {0, 0, 0, {}, nullptr},
};

TEST(CutWindowTest, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "filled " << c.filled << " e " << c.end_back << " c " << c.count);
    auto shared = ring_of(c.filled);
    auto g = shared->lock();
    auto w = cut_window(*g, c.end_back, c.count);
    if (c.error != nullptr) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().message(), c.error);
    } else {
      ASSERT_TRUE(w.ok()) << w.error().message();
      EXPECT_EQ(*w, c.expected);
    }
  }
}

// The server's path must give the same windows and the same failures, as
// raw bytes and as WAV images.
TEST(ReadWindowBytesTest, AgreesWithTheListEncoders) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "filled " << c.filled << " e " << c.end_back << " c " << c.count);
    auto shared = ring_of(c.filled);
    for (SliceFormat format : {SliceFormat::Raw, SliceFormat::Wav}) {
      auto body =
          read_window_bytes(*shared, c.end_back, c.count, format, {48000, 1, SampleFormat::I16});
      if (c.error != nullptr) {
        ASSERT_FALSE(body.ok());
        EXPECT_EQ(body.error().kind, WindowFailure::Kind::OutOfRange);
        EXPECT_EQ(body.error().error.message(), c.error);
        continue;
      }
      ASSERT_TRUE(body.ok()) << body.error().error.message();
      std::vector<uint8_t> expected = format == SliceFormat::Raw
                                          ? write_raw_bytes<int16_t>(c.expected)
                                          : *write_wav_bytes<int16_t>(48000, 1, c.expected);
      EXPECT_EQ(std::vector<uint8_t>(body->data(), body->data() + body->size()), expected);
    }
  }
}

TEST(ReadWindowBytesTest, FailureKindsAndTheirOrder) {
  auto shared = ring_of(10);
  // 3 samples on 2 channels: an encoding failure for WAV, fine for raw.
  auto wav = read_window_bytes(*shared, 0, 3, SliceFormat::Wav, {48000, 2, SampleFormat::I16});
  ASSERT_FALSE(wav.ok());
  EXPECT_EQ(wav.error().kind, WindowFailure::Kind::Encoding);
  EXPECT_EQ(wav.error().error.message(),
            "The number of samples written is not a multiple of the number of channels.");
  auto raw = read_window_bytes(*shared, 0, 3, SliceFormat::Raw, {48000, 2, SampleFormat::I16});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 6u);

  // A window failure wins over an encoding failure of the same request.
  auto both = read_window_bytes(*shared, 0, 9, SliceFormat::Wav, {48000, 2, SampleFormat::I16});
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().kind, WindowFailure::Kind::OutOfRange);

  auto bad_rate = read_window_bytes(*shared, 0, 2, SliceFormat::Wav, {0, 2, SampleFormat::I16});
  ASSERT_FALSE(bad_rate.ok());
  EXPECT_EQ(bad_rate.error().kind, WindowFailure::Kind::Encoding);
  EXPECT_EQ(bad_rate.error().error.message(), "failed to initialize WAV writer");

  testing::poison(*shared);
  auto poisoned = read_window_bytes(*shared, 0, 2, SliceFormat::Raw, {48000, 2, SampleFormat::I16});
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().kind, WindowFailure::Kind::Unavailable);
  EXPECT_EQ(poisoned.error().error.message(), "recorder unavailable");
}

TEST(ReadWindowBytesTest, ConvertsEachTypeForWav) {
  auto u = make_shared_recorder<uint16_t>(4);
  auto f = make_shared_recorder<float>(4);
  {
    auto g = u->lock();
    std::vector<uint16_t> s{7, 0, 32768, 65535, 1};  // wraps: stores 0, 32768, 65535, 1
    g->push_slice(s);
    auto h = f->lock();
    std::vector<float> t{1.5f, -2.0f, 0.25f};
    h->push_slice(t);
  }
  auto ub = read_window_bytes(*u, 0, 4, SliceFormat::Wav, {8000, 1, SampleFormat::U16});
  ASSERT_TRUE(ub.ok());
  std::vector<int16_t> us(4);
  std::memcpy(us.data(), ub->data() + 44, 8);
  EXPECT_EQ(us, (std::vector<int16_t>{-32768, 0, 32767, -32767}));
  auto fb = read_window_bytes(*f, 0, 3, SliceFormat::Wav, {8000, 1, SampleFormat::F32});
  ASSERT_TRUE(fb.ok());
  std::vector<float> fs(3);
  std::memcpy(fs.data(), fb->data() + 68, 12);
  EXPECT_EQ(fs, (std::vector<float>{1.0f, -1.0f, 0.25f}));
  // In range: the stored bytes are the WAV data, NaN included.
  auto g = make_shared_recorder<float>(4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> in_range{-1.0f, nan, 0.5f, 1.0f, -0.25f};
  g->lock()->push_slice(in_range);
  auto gb = read_window_bytes(*g, 0, 4, SliceFormat::Wav, {8000, 1, SampleFormat::F32});
  ASSERT_TRUE(gb.ok());
  EXPECT_EQ(std::vector<uint8_t>(gb->data() + 68, gb->data() + gb->size()),
            write_raw_bytes<float>(std::span<const float>(in_range).subspan(1)));

  auto fr = read_window_bytes(*f, 0, 3, SliceFormat::Raw, {8000, 1, SampleFormat::F32});
  ASSERT_TRUE(fr.ok());
  std::memcpy(fs.data(), fr->data(), 12);
  EXPECT_EQ(fs, (std::vector<float>{1.5f, -2.0f, 0.25f}));
}

// A writer pushes samples that carry their own arrival number (as the bits
// of a float: small numbers are tiny positive floats, so the WAV clamp leaves
// them alone) while a reader cuts large windows, copied in many chunks with
// the lock released between them. Every window must be a run of consecutive
// numbers that ends end_back samples before the newest sample of some moment
// during the call. With blocks as large as the ring every push between two
// chunks overwrites the window, so the reader must notice and start over.
void check_windows_under_writer(uint64_t capacity, size_t writer_block,
                                const std::vector<std::pair<uint64_t, uint64_t>>& windows) {
  // Below the bits of 1.0f: never clamped, never NaN.
  constexpr uint32_t kLastSeq = 0x3F000000u;
  auto shared = make_shared_recorder<float>(capacity);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<float> block(writer_block);
    uint32_t seq = 0;
    while (!stop.load() && seq < kLastSeq - block.size()) {
      for (float& s : block) s = std::bit_cast<float>(seq++);
      auto g = shared->lock();
      g->push_slice(block);
    }
  });
  while (shared->lock()->len() < capacity) std::this_thread::yield();

  for (int round = 0; round < 6; ++round) {
    for (const auto& [e, c] : windows) {
      const bool wav = round % 2 == 0;
      const uint64_t before = shared->lock()->total_written();
      auto body = read_window_bytes(*shared, e, c, wav ? SliceFormat::Wav : SliceFormat::Raw,
                                    {48000, 1, SampleFormat::F32});
      const uint64_t after = shared->lock()->total_written();
      ASSERT_TRUE(body.ok()) << body.error().error.message();
      const size_t header = wav ? 68 : 0;
      ASSERT_EQ(body->size(), header + c * 4);
      std::vector<uint32_t> w(c);
      std::memcpy(w.data(), body->data() + header, c * 4);
      for (uint64_t i = 1; i < c; ++i) {
        ASSERT_EQ(w[i], w[0] + i) << "e=" << e << " c=" << c << " i=" << i;
      }
      const uint64_t newest_then = w[c - 1] + 1 + e;  // total_written at the snapshot
      EXPECT_GE(newest_then, before) << "e=" << e << " c=" << c;
      EXPECT_LE(newest_then, after) << "e=" << e << " c=" << c;
    }
  }
  stop = true;
  writer.join();
}

TEST(ReadWindowBytesTest, WindowsStayExactWhileTheWriterRuns) {
  constexpr uint64_t kCapacity = 1 << 20;
  // An odd block size makes the ring wrap mid-block.
  check_windows_under_writer(
      kCapacity, 4099,
      {{0, kCapacity}, {0, 700000}, {123457, 500000}, {kCapacity - 1, 1}, {5000, 1 << 19}});
}

TEST(ReadWindowBytesTest, WindowsStayExactWhenTheWriterLapsTheReader) {
  constexpr uint64_t kCapacity = 1 << 18;
  check_windows_under_writer(kCapacity, kCapacity + 3, {{0, 200000}, {1000, kCapacity - 1000}});
}

}  // namespace
}  // namespace auralith
