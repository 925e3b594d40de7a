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

// A duration: a whole number followed by its unit, s, m, h or d ("45s",
// "90m", "12h", "30d"), in seconds.
Result<uint64_t, std::string> parse_duration_seconds(std::string_view text);

// A size: a whole number of bytes, or one followed by K, M, G or T (powers
// of 1024: "500M", "50G", "2T"), in bytes.
Result<uint64_t, std::string> parse_size_bytes(std::string_view text);

// A share in percent: a decimal from 0 to 100 ("10", "2.5").
Result<float, std::string> parse_percent(std::string_view text);

}  // namespace auralith
