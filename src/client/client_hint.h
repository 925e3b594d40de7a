#pragma once
// What the user can do about a failed exchange with the service, as the one
// line a failure report ends with: start the service, write the address with
// its scheme, give the token, or what the service itself said was wrong. The
// report's chain above it says what broke; this says what to do.

#include <string>
#include <string_view>

#include "client/http_client.h"

namespace auralith {

// The hint for `failure` of a request to the service at `server` (as typed),
// empty when there is nothing more to say. `sent_token`: the request carried
// an access token.
std::string client_hint(const HttpFailure& failure, std::string_view server, bool sent_token);

// The reason a refusal's body gives, made fit for one line of a report: its
// first line, trimmed, at most 200 characters ("…" when cut), ill-formed
// UTF-8 and control characters escaped. Empty for an empty body.
std::string reason_line(std::string_view body);

// Puts client_hint's line on the failure's error, if there is one.
void add_client_hint(HttpFailure& failure, std::string_view server, bool sent_token);

}  // namespace auralith
