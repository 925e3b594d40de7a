#pragma once
// Url: an absolute URL broken into its serialized parts, the way the WHATWG
// URL standard's basic parser produces them. parse_url handles the special
// schemes http, https, ws, wss and ftp, which is what request targets joined
// to the API's base URL need.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace auralith {

struct Url {
  std::string href;                     // the whole serialized URL
  std::string scheme;                   // lower case, without ':'
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::string host;                     // serialized: ASCII domain, dotted IPv4 or "[v6]"
  std::optional<uint16_t> port;         // absent when it is the scheme's default
  std::string path;                     // always starts with '/'
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'
};

// Parses an absolute URL. Failures carry short lower-case messages such as
// "empty host", "invalid port number" or "invalid IPv4 address".
Result<Url> parse_url(std::string_view input);

}  // namespace auralith
