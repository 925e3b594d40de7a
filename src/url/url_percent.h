#pragma once
// Percent-encoding and -decoding of URL components, by the encode sets the
// URL parser needs. Bytes are UTF-8; non-ASCII bytes are always encoded.

#include <string>
#include <string_view>

namespace auralith {

enum class UrlEncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends `c` to `out`, as "%XX" when it belongs to `set`.
void percent_encode_byte(char c, UrlEncodeSet set, std::string& out);

// %XX becomes its byte; a '%' not followed by two hex digits is kept.
std::string percent_decode(std::string_view input);

int hex_digit_value(char c);

}  // namespace auralith
