#pragma once
// parse_unsigned_decimal: the one reading of an unsigned 64-bit decimal
// number, shared by the command line and the HTTP query. The failure is a
// kind, not a text, because the two places word some failures differently
// (a lone "+" is an empty number to one and a bad digit to the other).

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace auralith {

enum class DecimalError {
  Empty,         // no text at all
  SignOnly,      // "+" and nothing after it
  InvalidDigit,  // anything but digits after the optional "+"
  TooLarge,      // more than 2^64 - 1
};

// An optional "+", then one or more decimal digits, nothing else.
Result<uint64_t, DecimalError> parse_unsigned_decimal(std::string_view text);

}  // namespace auralith
