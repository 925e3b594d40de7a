#pragma once
// The service's URLs as the client commands send them: a base URL with its
// trailing slashes removed, then the endpoint path and query appended as
// plain text. Nothing is normalised; only the values a user types (seconds,
// times, labels) are percent-encoded, since their text is the user's.

#include <string>
#include <string_view>

#include "cli/cli.h"

namespace auralith {

// `base` without any trailing "/"; nothing else changes.
std::string trim_base_url(std::string_view base);

// A query value as the user typed it (a time, seconds, a label),
// percent-encoded but for the characters that never need it: a time's
// "+01:00" must not arrive as a space.
std::string query_value(std::string_view text);

// "{base}/status".
std::string status_url(std::string_view server);

// True when `args` name the window counted back from the head by samples,
// the original form.
bool counts_back(const ReadArgs& args);

// "{base}/read?end_back_samples={}&count_samples={}&format={}" for a window
// counted back; for the other forms, the keys given, in the order start,
// count_samples, seconds, end_back_seconds, from, to, then format.
std::string read_url(const ReadArgs& args);

// "{base}/stream?" with the start given (start, seconds_ago or from), then
// format.
std::string stream_url(const TailArgs& args);

}  // namespace auralith
