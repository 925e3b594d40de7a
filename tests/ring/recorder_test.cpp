/*
 * Checks what a push leaves in the ring's storage and counters, how a block's peak is computed,
 * how a ring is sized, and how a shared recorder is locked and unwrapped. Small capacities let the
 * expected storage be written out by hand, while the randomised tests compare against a plain
 * model that works sample by sample. Storage order and age order differ once a ring has wrapped,
 * so one helper copies the raw slots and another rotates them into age order.
 */
#include "ring/recorder.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace auralith {
namespace {

template <class S>
std::vector<S> stored_in_order(const Recorder<S>& r) {
  std::vector<S> out;
  // In a full ring the head is both the next slot to write and the oldest sample; before that the
  // run starts at index 0. With storage 6, 7, 3, 4, 5 and head 2 the walk visits slots 2, 3, 4, 0,
  // 1 and yields 3 to 7.
  const uint64_t start = r.len() == r.capacity() ? r.head() : 0;
  for (uint64_t i = 0; i < r.len(); ++i) out.push_back(r.samples()[(start + i) % r.capacity()]);
  return out;
}

// Copies the slots as they lie, including those not yet written, so a test can see where each
// sample landed.
template <class S>
std::vector<S> storage(const Recorder<S>& r) {
  return {r.samples(), r.samples() + r.capacity()};
}

TEST(RecorderTest, WrapsAroundKeepingTheNewestSamples) {
  Recorder<int16_t> r(5);
  std::vector<int16_t> a{1, 2, 3};
  r.push_slice(a);
  EXPECT_EQ(r.counters(), (RingCounters{5, 3, 3, 3, 3.0f / 32767.0f}));

  std::vector<int16_t> b{4, 5, 6, 7};
  r.push_slice(b);
  EXPECT_EQ(storage(r), (std::vector<int16_t>{6, 7, 3, 4, 5}));
  EXPECT_EQ(r.head(), 2u);
  EXPECT_EQ(r.len(), 5u);
  EXPECT_EQ(r.total_written(), 7u);
  EXPECT_EQ(stored_in_order(r), (std::vector<int16_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(ring_wraps(r.counters()), 1u);
}

TEST(RecorderTest, BlockLongerThanTheRingKeepsItsTail) {
  Recorder<float> r(5);
  std::vector<float> block;
  // The loudest sample is negative and is the second of twelve, ahead of the five that are kept,
  // so the peak has to come from the whole block and from magnitudes.
  for (int i = 1; i <= 12; ++i) block.push_back(i == 2 ? -20.0f : static_cast<float>(i));
  r.push_slice(block);
  EXPECT_EQ(storage(r), (std::vector<float>{8, 9, 10, 11, 12}));
  EXPECT_EQ(r.head(), 0u);
  EXPECT_EQ(r.len(), 5u);
  EXPECT_EQ(r.total_written(), 12u);
  EXPECT_EQ(r.peak_level(), 20.0f) << "the peak covers samples that are not stored";
}

TEST(RecorderTest, BlockOfExactlyCapacityLandsAtIndexZero) {
  Recorder<uint16_t> r(5);
  std::vector<uint16_t> first{1, 2, 3};
  std::vector<uint16_t> full{10, 20, 30, 40, 50};
  r.push_slice(first);
  r.push_slice(full);
  EXPECT_EQ(storage(r), full);
  EXPECT_EQ(r.head(), 0u);
  EXPECT_EQ(r.len(), 5u);
  // Ten samples into five: two wraps with head back at 0.
  EXPECT_EQ(r.total_written(), 8u);
  // Two more samples make 10 in total, which counts as two wraps, yet the head is 2 and not 10 % 5
  // = 0. The full-length push restarted storage at index 0, so the head cannot be derived from the
  // total.
  std::vector<uint16_t> two{60, 70};
  r.push_slice(two);
  EXPECT_EQ(ring_wraps(r.counters()), 2u);
  EXPECT_EQ(r.head(), 2u);
}

TEST(RecorderTest, EmptyPushChangesNothing) {
  Recorder<float> r(4);
  std::vector<float> a{0.5f, 0.25f};
  r.push_slice(a);
  const RingCounters before = r.counters();
  r.push_slice(std::span<const float>{});
  EXPECT_EQ(r.counters(), before);
  EXPECT_EQ(r.peak_level(), 0.5f);
}

TEST(RecorderTest, PeakIsThatOfTheLatestPushOnly) {
  Recorder<float> r(16);
  std::vector<float> loud{0.9f};
  std::vector<float> quiet{0.1f, -0.05f};
  r.push_slice(loud);
  r.push_slice(quiet);
  EXPECT_EQ(r.peak_level(), 0.1f);
}

TEST(RecorderTest, TotalSaturatesInsteadOfWrapping) {
  Recorder<int16_t> r(8);
  // The maximum is 18446744073709551615, five above this start, so adding ten without saturation
  // would wrap to 4.
  testing::set_total_written(r, 18446744073709551610u);
  std::vector<int16_t> block(10, 1);
  r.push_slice(block);
  EXPECT_EQ(r.total_written(), std::numeric_limits<uint64_t>::max());
}

// Unsigned silence is the midpoint 32768, so a buffer that was merely zero-filled would read as
// full-scale level; float silence is plain 0.
TEST(RecorderTest, FreshU16RingHoldsItsSilenceValue) {
  Recorder<uint16_t> r(3000);  // spans several pages
  for (uint64_t i = 0; i < r.capacity(); ++i) ASSERT_EQ(r.samples()[i], 32768u) << i;
  Recorder<float> f(3000);
  for (uint64_t i = 0; i < f.capacity(); ++i) ASSERT_EQ(f.samples()[i], 0.0f) << i;
}

TEST(RecorderTest, CopyIsDeep) {
  Recorder<int16_t> r(4);
  std::vector<int16_t> a{1, 2};
  r.push_slice(a);
  Recorder<int16_t> copy(r);
  // The original's storage becomes 9, 2, 9, 9 here; shared storage would show those nines in the
  // copy.
  std::vector<int16_t> b{9, 9, 9};
  r.push_slice(b);
  EXPECT_EQ(storage(copy), (std::vector<int16_t>{1, 2, 0, 0}));
  EXPECT_EQ(copy.counters(), (RingCounters{4, 2, 2, 2, 2.0f / 32767.0f}));
}

// ---- peak magnitudes ----

TEST(BlockPeakTest, WorkedValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Levels are divided by 32767, so the most negative sample exceeds 1: 32768 / 32767 rounds to
  // 1.000030517578125 as a float. Unsigned samples are measured from 32768, which puts 65535 at 1
  // and 0 at that same larger level.
  EXPECT_EQ(block_peak<int16_t>(std::vector<int16_t>{0, -32768, 100}), 1.000030517578125f);
  EXPECT_EQ(block_peak<int16_t>(std::vector<int16_t>{32767}), 1.0f);
  EXPECT_EQ(block_peak<uint16_t>(std::vector<uint16_t>{32768, 32768}), 0.0f);
  EXPECT_EQ(block_peak<uint16_t>(std::vector<uint16_t>{65535}), 1.0f);
  EXPECT_EQ(block_peak<uint16_t>(std::vector<uint16_t>{0}), 1.000030517578125f);
  EXPECT_EQ(block_peak<float>(std::vector<float>{nan, -0.25f, nan}), 0.25f);
  EXPECT_EQ(block_peak<float>(std::vector<float>{nan, nan}), 0.0f);
  EXPECT_EQ(block_peak<float>(std::vector<float>{0.5f, -inf}), inf);
  EXPECT_EQ(block_peak<float>(std::vector<float>{}), 0.0f);
}

// The peak scans are vectorised; compare them with the one-sample-at-a-time
// rule over lengths that exercise every tail, with NaNs and extremes placed
// in every lane position.
template <class S>
float reference_peak(const std::vector<S>& v) {
  float peak = 0.0f;
  for (S s : v) {
    float m = sample_level(s);
    if (m > peak) peak = m;
  }
  return peak;
}

// Fills a block with low noise, then plants two special values. The second write wins when both
// land on one index, as with n = 1, so for floats -0.75 always survives and the peak is 0.75. For
// integers the minimum is the louder extreme, 32768 / 32767 against 1, unless the maximum has
// replaced it.
template <class S>
void check_against_reference(std::mt19937& rng) {
  for (size_t n = 1; n < 80; ++n) {
    for (size_t pos = 0; pos < n; pos += 7) {
      std::vector<S> v(n);
      for (auto& s : v) {
        if constexpr (std::is_same_v<S, float>) {
          s = std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng);
        } else {
          s = static_cast<S>(std::uniform_int_distribution<int>(-1000, 1000)(rng) +
                             (std::is_same_v<S, uint16_t> ? 32768 : 0));
        }
      }
      if constexpr (std::is_same_v<S, float>) {
        v[pos] = std::numeric_limits<float>::quiet_NaN();
        v[(pos * 5 + 3) % n] = -0.75f;
      } else {
        v[pos] = std::numeric_limits<S>::min();
        v[(pos * 5 + 3) % n] = std::numeric_limits<S>::max();
      }
      ASSERT_EQ(block_peak<S>(v), reference_peak(v)) << "n=" << n << " pos=" << pos;
    }
  }
}

TEST(BlockPeakTest, MatchesTheScalarRuleForEveryLengthAndPosition) {
  std::mt19937 rng(7);
  check_against_reference<float>(rng);
  check_against_reference<int16_t>(rng);
  check_against_reference<uint16_t>(rng);
}

// The push copies, takes the overview's ranges and the peak in one pass that
// breaks at the overview's blocks and at the ring's end. Pushes of every size
// (one sample, across a block, across the end, longer than the ring) must
// leave the same samples, peaks and block ranges as the rule sample by sample.
template <class S>
void check_push_against_reference(std::mt19937& rng) {
  constexpr uint64_t kCapacity = 5 * kPeakBlock + 37;
  Recorder<S> r(kCapacity);
  std::vector<S> all;  // every sample pushed, by position
  const size_t sizes[] = {1,         3,  kPeakBlock - 1,   2, kPeakBlock,         4000, 911,
                          kCapacity, 77, kCapacity + 1500, 5, 3 * kPeakBlock + 1, 1024, 600};
  for (size_t n : sizes) {
    std::vector<S> block(n);
    for (auto& s : block) {
      if constexpr (std::is_same_v<S, float>) {
        s = std::uniform_real_distribution<float>(-0.9f, 0.9f)(rng);
      } else {
        s = static_cast<S>(std::uniform_int_distribution<int>(0, 65535)(rng));
      }
    }
    if constexpr (std::is_same_v<S, float>) block[n / 2] = std::numeric_limits<float>::quiet_NaN();
    r.push_slice(block);
    all.insert(all.end(), block.begin(), block.end());
    ASSERT_EQ(r.peak_level(), reference_peak(block)) << "push of " << n;

    const uint64_t total = all.size();
    // Positions count from the first sample ever pushed, so this is the position of the oldest one
    // still held. The loop over blocks rounds it up to a block boundary, since a block that has
    // lost samples to overwriting cannot be compared with its full range.
    const uint64_t oldest = total - r.len();
    const std::vector<S> held(all.begin() + static_cast<std::ptrdiff_t>(oldest), all.end());
    const std::vector<S> stored = stored_in_order(r);
    // Bytes are compared because NaN is unequal to itself, so comparing the float vectors would
    // fail on identical contents.
    ASSERT_EQ(std::memcmp(stored.data(), held.data(), held.size() * sizeof(S)), 0)
        << "push of " << n;
    // Every block wholly held reads as the range of its samples.
    for (uint64_t b = (oldest + kPeakBlock - 1) / kPeakBlock; (b + 1) * kPeakBlock <= total; ++b) {
      SampleRange<S> want = SampleRange<S>::empty();
      for (uint64_t i = b * kPeakBlock; i < (b + 1) * kPeakBlock; ++i) {
        const S v = all[i];
        if (v != v) continue;  // NaN
        // Two separate tests rather than else-if: the first sample of a block may have to set both
        // ends.
        if (v < want.lo) want.lo = v;
        if (v > want.hi) want.hi = v;
      }
      const SampleRange<S>& got = r.summary().block(b);
      ASSERT_TRUE(got.lo == want.lo && got.hi == want.hi) << "block " << b << " after " << n;
    }
  }
}

TEST(RecorderTest, OnePassPushMatchesTheSampleBySampleRule) {
  std::mt19937 rng(11);
  check_push_against_reference<float>(rng);
  check_push_against_reference<int16_t>(rng);
  check_push_against_reference<uint16_t>(rng);
}

// ---- sizing ----

TEST(SizeRingTest, Table) {
  struct Case {
    float minutes;
    uint32_t rate;
    uint16_t channels;
    uint64_t bytes_per_sample;
    uint64_t capacity;
    uint64_t ring_bytes;
  };
  // Frames are rounded up before the channel count is applied: 1e-9 minutes at 48000 Hz is 0.00288
  // frames, so one frame, which with 3 channels is 3 samples and 6 bytes. The first row is 60 * 60
  // * 48000 * 2 samples, times 4 bytes.
  const Case cases[] = {
      {60.0f, 48000, 2, 4, 345600000, 1382400000},
      {0.5f, 48000, 1, 4, 1440000, 5760000},
      {0.1f, 48000, 1, 2, 288001, 576002},  // 0.1f is slightly above a tenth
      {1e-9f, 48000, 1, 4, 1, 4},
      {1e-9f, 48000, 3, 2, 3, 6},
  };
  for (const auto& c : cases) {
    auto r = size_ring(c.minutes, c.rate, c.channels, c.bytes_per_sample);
    ASSERT_TRUE(r.ok()) << c.minutes;
    EXPECT_EQ(r->capacity, c.capacity) << c.minutes;
    EXPECT_EQ(r->ring_bytes, c.ring_bytes) << c.minutes;
  }
}

TEST(SizeRingTest, Failures) {
  struct Case {
    float minutes;
    uint32_t rate;
    uint16_t channels;
    uint64_t bytes_per_sample;
    const char* message;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 2e12 minutes is 5.76e18 frames, which fits in 64 bits, while four bytes each make about
  // 2.3e19, above the limit near 1.84e19.
  const Case cases[] = {
      {1.0f, 48000, 0, 4, "ring capacity resolved to zero samples"},
      {0.0f, 48000, 2, 4, "ring capacity resolved to zero samples"},
      {-1.0f, 48000, 2, 4, "ring capacity resolved to zero samples"},
      {std::numeric_limits<float>::quiet_NaN(), 48000, 2, 4,
       "ring capacity resolved to zero samples"},
      {inf, 48000, 2, 4, "ring capacity overflow"},  // saturated frames x 2
      {inf, 48000, 1, 4, "ring memory size overflow"},
      {2e12f, 48000, 1, 4, "ring memory size overflow"},  // frames fit, bytes do not
  };
  for (const auto& c : cases) {
    auto r = size_ring(c.minutes, c.rate, c.channels, c.bytes_per_sample);
    ASSERT_FALSE(r.ok()) << c.minutes << " " << c.channels;
    EXPECT_EQ(r.error().message(), c.message) << c.minutes << " " << c.channels;
  }
}

// ---- the shared holder ----

TEST(SharedRecorderTest, UnwrapTakesTheOnlyReferenceOrCopies) {
  auto shared = make_shared_recorder<int16_t>(4);
  {
    auto g = shared->lock();
    std::vector<int16_t> a{1, 2, 3};
    g->push_slice(a);
  }
  auto other = shared;
  auto copy = unwrap_recorder(shared);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->len(), 3u);
  {
    auto g = other->lock();
    std::vector<int16_t> b{4};
    g->push_slice(b);  // the copy is independent
  }
  EXPECT_EQ(copy->len(), 3u);
  auto last = unwrap_recorder(std::move(other));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->len(), 4u);
}

TEST(SharedRecorderTest, PoisonedByAnExceptionUnwindingThroughTheGuard) {
  auto shared = make_shared_recorder<float>(4);
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the recorder; a
    // guard leaving its scope normally, as in the test above, does not.
    auto g = shared->lock();
    throw std::runtime_error("capture fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(shared->lock().poisoned());
  auto r = unwrap_recorder(shared);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "recorder mutex was poisoned");
}

}  // namespace
}  // namespace auralith
