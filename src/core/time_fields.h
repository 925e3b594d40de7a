#pragma once
// Time fields in a file name: "capture-%Y%m%dT%H%M%SZ.wav" becomes
// "capture-20261215T104105Z.wav", in UTC, so that a service started again
// and again keeps every run's file instead of replacing the last one.
//
// The fields are %Y (year), %m, %d, %H, %M, %S (two digits each), %j (day of
// the year, three digits), %s (Unix seconds) and %% (a percent sign). Any
// other percent sign stays as typed, so that a name chosen before the fields
// existed ("100%.wav") names the same file.

#include <chrono>
#include <string>
#include <string_view>

namespace auralith {

// `pattern` with its fields filled from `when` (UTC). Bytes other than the
// fields are kept as they are.
std::string expand_time_fields(std::string_view pattern,
                               std::chrono::system_clock::time_point when);

// True when `pattern` holds at least one field that expand_time_fields fills.
bool has_time_fields(std::string_view pattern);

}  // namespace auralith
