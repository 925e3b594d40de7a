#pragma once
// Wall-clock instants as nanoseconds since the Unix epoch (UTC, no leap
// seconds), with the two ways people write them in a query: RFC 3339 text
// ("2026-12-15T10:41:05.25Z", "...+01:00") or Unix seconds with an optional
// fraction ("1797331265.25"). One integer type keeps the arithmetic exact and
// the comparisons trivial; int64 nanoseconds reach to the year 2262.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace auralith {

using UnixNanos = int64_t;

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// CLOCK_REALTIME now.
UnixNanos realtime_now();

// RFC 3339 date-time (upper- or lower-case 'T' and 'Z'; a space where the
// offset's '+' would be, since '+' arrives as a space from a URL query) or
// unsigned Unix seconds with an optional fraction. Digits beyond nanoseconds
// are dropped. Fails when the text is neither, names a day or time that does
// not exist, or lies outside what UnixNanos holds.
Result<UnixNanos> parse_time_point(std::string_view text);

// "2026-12-15T07:11:55.123456Z": UTC, always six fraction digits, truncated
// towards the past.
std::string format_rfc3339_micros(UnixNanos t);

// "Fri, 18 Dec 2026 06:07:53 GMT": the HTTP date (RFC 9110's IMF-fixdate),
// whole seconds truncated towards the past, names in English whatever the
// locale.
std::string format_http_date(UnixNanos t);

}  // namespace auralith
