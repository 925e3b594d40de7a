#pragma once
// Who may ask the API: the checks made on every request before it is routed.
//
// The service hands out the microphone, so three kinds of stranger are kept
// out. A web page that rebinds its own name to 127.0.0.1 reaches the port
// with its name in Host: only the names this service answers to are
// accepted. A page on another origin that calls the API from a browser sends
// its Origin (or a cross-site Sec-Fetch-Site): refused. And a service with
// an access token wants it on every request but one: the web page itself,
// which holds no data, so that a browser can open it and the page can hand
// the token to its own requests. Pure functions over header values, so every
// case is checked without a socket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auralith {

// The request's facts that the checks look at, as the parser saw them.
struct RequestFacts {
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  size_t host_count = 0;  // how many Host fields came
  std::string_view host;  // the Host value (when host_count is 1)
  std::optional<std::string_view> origin{};
  std::optional<std::string_view> sec_fetch_site{};
  std::optional<std::string_view> authorization{};
  // The request asks for the web page (see opens_without_token); it still
  // passes the Host and Origin checks, only the token is not asked for.
  bool page = false;
};

// What a request must match.
struct AccessPolicy {
  // Host names (lower case, IPv6 literals in brackets) this service answers
  // to, without the port: localhost, 127.0.0.1, [::1], the listen host and
  // the address the connection arrived on.
  std::vector<std::string> host_names;
  uint16_t port = 0;
  // When set, every request needs "Authorization: Bearer <token>".
  std::optional<std::string> token{};
};

// The answer to a request that may not be served.
struct Refusal {
  unsigned status = 400;
  std::string body;
  bool challenge = false;  // a 401 that names the Bearer scheme
};

// A port number: one to five digits, at most 65535; nothing otherwise (a
// resolver would take service names, and wrap larger numbers onto another
// port).
std::optional<uint16_t> parse_port(std::string_view text);

// The names every policy starts with.
std::vector<std::string> loopback_host_names();

// A host as it appears in Host (IPv6 in brackets), from an address text.
std::string host_name_of_address(std::string_view address);

// Nothing when the request may go on; otherwise its refusal, in this order:
// a missing or repeated Host in HTTP/1.1 (400), a Host this service does
// not answer to (421), a foreign Origin or a cross-site fetch (403), a
// missing or wrong token (401) unless the request is for the page.
std::optional<Refusal> check_access(const RequestFacts& request, const AccessPolicy& policy);

}  // namespace auralith
