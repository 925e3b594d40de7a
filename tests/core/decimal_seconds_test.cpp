/*
 * Checks the parsing of plain decimal text into whole seconds and nanoseconds, and the conversion
 * of that pair into a frame count at a given rate.
 */
#include "core/decimal_seconds.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

// Digits past the ninth decimal are cut, not rounded: 0.0000000019 is 1.9 ns and gives 1.
TEST(DecimalSeconds, Parse) {
  struct Case {
    const char* text;
    DecimalSeconds expected;
  } cases[] = {
      {"30", {30, 0}},          {"0", {0, 0}},
      {"0.25", {0, 250000000}}, {"1.5", {1, 500000000}},
      {".5", {0, 500000000}},   {"2.", {2, 0}},
      {"+3", {3, 0}},           {"007.0100", {7, 10000000}},
      {"0.0000000019", {0, 1}}, {"18446744073709551615", {UINT64_MAX, 0}},
  };
  for (const auto& c : cases) {
    auto d = parse_decimal_seconds(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(*d, c.expected) << c.text;
  }
  // One digit on either side of the point is enough, but a lone point is refused. A whole part of
  // UINT64_MAX plus one is an error, not a saturated value.
  for (const char* text : {"", ".", "+", "-1", "1e3", " 1", "1 ", "1..2", "1.2.3", "inf", "nan",
                           "0x10", "18446744073709551616", "1,5"}) {
    EXPECT_FALSE(parse_decimal_seconds(text).ok()) << '"' << text << '"';
  }
}

// The last entry is the largest multiple of 48000 that fits in 64 bits; a double could not hold it
// exactly.
TEST(DecimalSeconds, FramesRoundToNearestHalfUp) {
  struct Case {
    DecimalSeconds seconds;
    uint32_t rate;
    uint64_t frames;
  } cases[] = {
      {{30, 0}, 48000, 1'440'000},
      {{0, 250'000'000}, 44100, 11025},
      {{0, 0}, 48000, 0},
      {{0, 10'000}, 48000, 0},  // 0.48 frames
      {{0, 11'000}, 48000, 1},  // 0.528 frames
      {{0, 62'500}, 8000, 1},   // exactly half a frame rounds up
      {{0, 187'500}, 8000, 2},  // 1.5 frames
      {{0, 999'999'999}, 1, 1},
      {{1, 0}, 4'294'967'295u, 4'294'967'295u},
      {{UINT64_MAX, 0}, 2, UINT64_MAX},  // saturates
      {{UINT64_MAX / 48000, 0}, 48000, UINT64_MAX / 48000 * 48000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frames_in(c.seconds, c.rate), c.frames)
        << c.seconds.whole << "." << c.seconds.nanos << " s at " << c.rate;
  }
}

}  // namespace
}  // namespace auralith
