#pragma once
// The IP address forms a URL host can take: IPv4 in all the forms the URL
// standard accepts (decimal, octal, hex, fewer than four parts) and IPv6 with
// compression and an embedded IPv4 tail, each with its canonical text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace auralith {

// True when the last dot-separated label of a domain is numeric, which makes
// the whole host an IPv4 address (or an error).
bool ends_in_a_number(std::string_view domain);

Result<uint32_t> parse_ipv4(std::string_view input);
std::string serialize_ipv4(uint32_t address);

using Ipv6Address = std::array<uint16_t, 8>;

// `input` is the text between the brackets.
Result<Ipv6Address> parse_ipv6(std::string_view input);
// Lower-case hex pieces with the first longest run of two or more zero pieces
// compressed to "::"; without the brackets.
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace auralith
