#pragma once
// The service's URLs as the client commands send them: a base URL with its
// trailing slashes removed, then the endpoint path and query appended as
// plain text. Nothing is normalised; only the seconds and times of the
// newer /read forms are percent-encoded, since their text is the user's.

#include <string>
#include <string_view>

#include "cli/cli.h"

namespace auralith {

// `base` without any trailing "/"; nothing else changes.
std::string trim_base_url(std::string_view base);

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
