#pragma once
// Conversions of command-line value texts to numbers. Each failure carries the
// reason shown to the user after "invalid value '...' for '...': ".

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace auralith {

// Decimal text to the nearest 32-bit float: optional sign, digits with an
// optional fraction (either side of the point may be empty, not both), optional
// exponent; also "inf", "infinity" and "nan" in any letter case. Magnitudes
// beyond the float range become infinity, those below it zero.
Result<float, std::string> parse_float32(std::string_view text);

// Optional "+", then one or more decimal digits.
Result<uint64_t, std::string> parse_unsigned64(std::string_view text);

// Read as a signed 64-bit decimal integer (optional sign), then required to lie
// in 0..=max ("70000 is not in 0..=65535").
Result<uint64_t, std::string> parse_ranged_unsigned(std::string_view text, uint64_t max);

}  // namespace auralith
