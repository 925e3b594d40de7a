#pragma once
// Standard reason phrases of HTTP status codes, for describing an answer the
// way people know it ("404 Not Found") whatever text the server sent.

#include <string>
#include <string_view>

namespace auralith {

// "404 Not Found", or just "499" for a code without a registered phrase.
std::string http_status_text(long code);

}  // namespace auralith
