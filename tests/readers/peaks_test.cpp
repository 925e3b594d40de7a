#include "readers/peaks.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace auralith {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

template <RingSampleType S>
SharedRecorderPtr<S> ring_with(uint64_t capacity, const std::vector<S>& samples) {
  auto ring = make_shared_recorder<S>(capacity);
  ring->lock()->push_slice(std::span<const S>(samples));
  return ring;
}

TEST(PeakBuckets, EdgesFallOnFramesAndTheLastTakesAPartialFrame) {
  struct Case {
    uint64_t start, end;
    uint16_t channels;
    uint32_t points;
    std::vector<uint64_t> edges;
  } cases[] = {
      {0, 10, 1, 3, {0, 3, 6, 10}},
      {100, 110, 1, 1, {100, 110}},
      {0, 10, 2, 2, {0, 4, 10}},           // 5 frames in 2 buckets
      {0, 11, 2, 5, {0, 2, 4, 6, 8, 11}},  // a partial frame at the end
      {0, 6, 3, 10, {0, 3, 6}},            // more points than frames
      {0, 1, 2, 4, {0, 1}},                // less than a frame: one bucket
      {7, 7, 1, 5, {7}},                   // nothing: no bucket
  };
  for (const auto& c : cases) {
    const uint32_t n = peak_bucket_count(c.end - c.start, c.channels, c.points);
    std::vector<uint64_t> edges;
    for (uint32_t i = 0; i <= n; ++i)
      edges.push_back(peak_bucket_edge(c.start, c.end, c.channels, n, i));
    if (n == 0) edges = {c.start};
    EXPECT_EQ(edges, c.edges) << c.start << ".." << c.end << " ch " << c.channels << " points "
                              << c.points;
  }
}

TEST(Peaks, BucketsOfAMonoRing) {
  auto ring = ring_with<float>(16, {0.5f, -0.25f, 0.0f, 1.5f, -1.0f, 0.125f, 0.25f});
  auto three = read_peaks(*ring, {}, 3, 1);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->start, 0u);
  EXPECT_EQ(three->end, 7u);
  // Buckets [0,2) [2,4) [4,7).
  EXPECT_EQ(three->lo, (std::vector<float>{-0.25f, 0.0f, -1.0f}));
  EXPECT_EQ(three->hi, (std::vector<float>{0.5f, 1.5f, 0.25f}));

  auto one = read_peaks(*ring, {}, 1, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->lo, (std::vector<float>{-1.0f}));
  EXPECT_EQ(one->hi, (std::vector<float>{1.5f}));

  // More points than samples: one bucket per sample.
  auto many = read_peaks(*ring, {.start = 2, .end = 5}, 100, 1);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->lo, (std::vector<float>{0.0f, 1.5f, -1.0f}));
  EXPECT_EQ(many->hi, many->lo);
}

TEST(Peaks, FullScaleOfEachSampleType) {
  auto i16 = ring_with<int16_t>(8, {-32768, 16384, 32767});
  auto a = read_peaks(*i16, {}, 3, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->lo, (std::vector<float>{-1.0f, 0.5f, 32767.0f / 32768.0f}));

  auto u16 = ring_with<uint16_t>(8, {0, 32768, 49152});
  auto b = read_peaks(*u16, {}, 3, 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->hi, (std::vector<float>{-1.0f, 0.0f, 0.5f}));

  // NaN is skipped; a bucket of NaN only reads 0; infinities stay finite.
  auto f32 = ring_with<float>(8, {kNaN, kNaN, kNaN, 0.25f, std::numeric_limits<float>::infinity()});
  auto c = read_peaks(*f32, {.start = 0, .end = 4}, 2, 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->lo, (std::vector<float>{0.0f, 0.25f}));
  EXPECT_EQ(c->hi, (std::vector<float>{0.0f, 0.25f}));
  auto d = read_peaks(*f32, {.start = 4}, 1, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hi, (std::vector<float>{std::numeric_limits<float>::max()}));
}

TEST(Peaks, RangesNotHeldAreRefused) {
  // Capacity 8 after 12 samples: positions 4 .. 12 are held.
  std::vector<int16_t> twelve(12, 1);
  auto ring = ring_with<int16_t>(8, twelve);
  struct Case {
    PeakSpan span;
    bool held;
  } cases[] = {
      {{}, true},
      {{.start = 4, .end = 12}, true},
      {{.start = 12}, true},  // empty, at the newest end
      {{.start = 3}, false},
      {{.end = 13}, false},
      {{.start = 13}, false},  // after the newest sample
      {{.start = 0, .end = 2}, false},
  };
  for (const auto& c : cases) {
    auto r = read_peaks(*ring, c.span, 10, 1);
    EXPECT_EQ(bool(r), c.held) << c.span.start.value_or(99) << ".." << c.span.end.value_or(99);
    if (!r) {
      EXPECT_EQ(r.error().kind, WindowFailure::Kind::OutOfRange);
      EXPECT_EQ(r.error().error.message(), "range not held: the ring holds positions 4 to 12");
    }
  }
  testing::poison(*ring);
  auto poisoned = read_peaks(*ring, {}, 10, 1);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().error.message(), "recorder unavailable");
}

// The summary kept by the pushes must give what a scan of the samples gives,
// whatever the push sizes, wraps and bucket counts: checked against every
// sample ever pushed, kept by position.
TEST(Peaks, SummaryAgreesWithTheSamplesAcrossPushesAndWraps) {
  const uint64_t capacity = 5000;  // not a multiple of the summary block
  auto ring = make_shared_recorder<float>(capacity);
  std::vector<float> all;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::uniform_int_distribution<int> size(1, 3000);
  for (int push = 0; push < 40; ++push) {
    std::vector<float> block(push == 20 ? 12000 : size(rng));  // once longer than the ring
    for (float& v : block) v = (rng() % 97 == 0) ? kNaN : value(rng);
    ring->lock()->push_slice(std::span<const float>(block));
    all.insert(all.end(), block.begin(), block.end());

    const uint64_t end = all.size();
    const uint64_t start = end - std::min<uint64_t>(end, capacity);
    for (uint32_t points : {1u, 3u, 7u, 1000u, 10000u}) {
      for (uint16_t channels : {uint16_t{1}, uint16_t{2}}) {
        auto got = read_peaks(*ring, {}, points, channels);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->start, start);
        ASSERT_EQ(got->end, end);
        const uint32_t n = peak_bucket_count(end - start, channels, points);
        ASSERT_EQ(got->lo.size(), n);
        for (uint32_t i = 0; i < n; ++i) {
          const uint64_t a = peak_bucket_edge(start, end, channels, n, i);
          const uint64_t b = peak_bucket_edge(start, end, channels, n, i + 1);
          float lo = std::numeric_limits<float>::infinity();
          float hi = -lo;
          for (uint64_t p = a; p < b; ++p) {
            if (std::isnan(all[p])) continue;
            lo = std::min(lo, all[p]);
            hi = std::max(hi, all[p]);
          }
          if (hi < lo) lo = hi = 0.0f;
          ASSERT_EQ(got->lo[i], lo) << "push " << push << " points " << points << " bucket " << i;
          ASSERT_EQ(got->hi[i], hi) << "push " << push << " points " << points << " bucket " << i;
        }
      }
    }
  }
}

// A float ring whose sample at position p holds p: each bucket's lowest and
// highest are its first and last position, so any sample taken from the
// wrong place shows, while the writer keeps pushing during the reads.
TEST(Peaks, ExactWhileTheWriterRuns) {
  const uint64_t capacity = 1 << 20;
  auto ring = make_shared_recorder<float>(capacity);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<float> block(4096);
    uint64_t next = 0;
    while (!stop.load() && next + block.size() < (1u << 24)) {
      for (float& v : block) v = static_cast<float>(next++);
      ring->lock()->push_slice(std::span<const float>(block));
    }
  });
  while (ring->lock()->len() < capacity / 2) std::this_thread::yield();
  int checked = 0;
  for (int round = 0; round < 50; ++round) {
    auto got = read_peaks(*ring, {}, 1000, 1);
    ASSERT_TRUE(got);
    const uint32_t n = static_cast<uint32_t>(got->lo.size());
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t a = peak_bucket_edge(got->start, got->end, 1, n, i);
      const uint64_t b = peak_bucket_edge(got->start, got->end, 1, n, i + 1);
      ASSERT_EQ(got->lo[i], static_cast<float>(a));
      ASSERT_EQ(got->hi[i], static_cast<float>(b - 1));
    }
    if (n > 0) ++checked;
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(checked, 50);
}

}  // namespace
}  // namespace auralith
