#pragma once
// A duration written as a plain non-negative decimal ("30", "0.25", "1.5"),
// kept exact to the nanosecond so that turning it into frames rounds the
// same way on every machine: no binary floating point between the text and
// the frame count.

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace auralith {

struct DecimalSeconds {
  uint64_t whole = 0;
  uint32_t nanos = 0;  // 0 .. 999 999 999

  bool operator==(const DecimalSeconds&) const = default;
};

// Digits with at most one '.', at least one digit, an optional leading '+';
// nothing else (no sign, exponent, spaces, "inf" or "nan"). Digits beyond the
// ninth after the point are dropped.
Result<DecimalSeconds> parse_decimal_seconds(std::string_view text);

// The nearest whole number of frames at `sample_rate` (halves round up);
// saturates at the largest 64-bit value.
uint64_t frames_in(DecimalSeconds seconds, uint32_t sample_rate);

}  // namespace auralith
