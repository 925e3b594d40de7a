#pragma once
// Standard reason phrases of HTTP status codes, for describing an answer the
// way people know it ("404 Not Found") whatever text the server sent.

#include <string>
#include <string_view>

namespace auralith {

// The registered phrase for `code`, or "" when it has none.
std::string_view http_reason_phrase(long code);

// "404 Not Found", or just "499" for a code without a registered phrase.
std::string http_status_text(long code);

}  // namespace auralith
