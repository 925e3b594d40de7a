#pragma once
// Host parsing for special URLs: a bracketed IPv6 address, an IPv4 address
// in any of its forms, or a domain mapped to ASCII; each returned serialized.

#include <string>
#include <string_view>

#include "core/result.h"

namespace auralith {

// `input` is the host text as it appears in the URL (still percent-encoded).
Result<std::string> parse_url_host(std::string_view input);

}  // namespace auralith
