#pragma once
// auralith mark: asks the service to mark a moment (POST /marks) and prints
// "mark ID at TIME (position P)".

#include <string>
#include <string_view>

#include "cli/cli.h"
#include "core/result.h"

namespace auralith {

// The URL of the POST for `args`: label and seconds_ago as query values,
// every byte outside the unreserved characters percent-encoded.
std::string mark_url(const MarkArgs& args);

// The line printed for the service's answer, or why the answer is not a mark.
Result<std::string> format_mark_line(std::string_view answer);

Status run_mark(MarkArgs args);

}  // namespace auralith
