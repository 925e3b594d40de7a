#pragma once
// The query parameters of the routes that take more than /read and /status:
// one table of which names each method and path takes, judged before the
// route reads its own values, so a misspelt name (POST /marks?lable=door) is
// refused and named instead of quietly left out. Those routes take their
// parameters in the query only: a request body sent to them is refused too,
// saying where the parameters go. /, /status, /read and /metrics are not
// judged here: they ignore names they do not know.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/read_request.h"

namespace auralith {

// Why a request to `path` by `method` cannot be served with this query and a
// body of `body_bytes` bytes: "… takes its parameters in the query …" for a
// body, else "unknown parameter: lable (POST /marks takes label, seconds_ago,
// start, at)"; none when the request may go on, or when this method and
// path are not judged here (an unknown path, a method the route refuses).
std::optional<std::string> refuse_parameters(std::string_view method, std::string_view path,
                                             const QueryMap& query, uint64_t body_bytes);

}  // namespace auralith
