#pragma once
// Domain to ASCII for URL hosts: UTS #46 processing (non-transitional, no
// STD3 rules, no hyphen or DNS-length checks) through libidn2.

#include <string>
#include <string_view>

#include "core/result.h"

namespace auralith {

// `domain` is valid UTF-8. Fails with "invalid international domain name".
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace auralith
