#pragma once
// `auralith status`: one GET of the service's status document, printed as
// one line.

#include <string>

#include "cli/cli.h"
#include "client/http_client.h"
#include "core/result.h"
#include "status/status_payload.h"

namespace auralith {

Status run_status(StatusArgs args);

// The GET and the decoding of run_status, with its failure contexts. Only a
// 200 answer of type application/json is read.
Result<StatusPayload> fetch_status(const std::string& server,
                                   const HttpRequestOptions& options = {});

// "source=… | rate=… | … | level=…" without the newline; the seconds and the
// level in fixed point, correctly rounded from the stored value (a number
// the document gave as null shows as "nan").
std::string format_status_line(const StatusPayload& p);

}  // namespace auralith
