#pragma once
// The service's URLs as the client commands send them: a base URL with its
// trailing slashes removed, then the endpoint path and query appended as
// plain text (nothing is percent-encoded or normalised).

#include <string>
#include <string_view>

#include "cli/cli.h"

namespace auralith {

// `base` without any trailing "/"; nothing else changes.
std::string trim_base_url(std::string_view base);

// "{base}/status".
std::string status_url(std::string_view server);

// "{base}/read?end_back_samples={}&count_samples={}&format={}".
std::string read_url(const ReadArgs& args);

}  // namespace auralith
