/*
 * Cuts an http URL into host, port, path, query and fragment from left to right, then puts the
 * pieces together again as href. Nothing is decoded or escaped on the way.
 */
#include "api/url.h"

#include <charconv>

namespace auralith {

// Interim parser: plain http://host[:port]/path?query#fragment only.
Result<Url> parse_url(std::string_view input) {
  constexpr std::string_view prefix = "http://";
  if (input.substr(0, prefix.size()) != prefix) return fail(AppError("relative URL without a base"));
  Url url;
  url.scheme = "http";
  std::string_view rest = input.substr(prefix.size());
  // The authority ends at the first of these characters, so a colon in the path or query is not
  // taken for a port.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  size_t colon = authority.find(':');
  url.host = std::string(authority.substr(0, colon));
  if (url.host.empty()) return fail(AppError("empty host"));
  // A colon with nothing after it counts as no port.
  if (colon != std::string_view::npos && colon + 1 < authority.size()) {
    std::string_view p = authority.substr(colon + 1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // The `ptr` test refuses trailing characters, as in "80x", where from_chars alone would
    // succeed.
    if (ec != std::errc() || ptr != p.data() + p.size() || value > 65535) return fail(AppError("invalid port number"));
    if (value != 80) url.port = static_cast<uint16_t>(value);
  }
  // The fragment must be cut off before the query is looked for, as it may contain a '?': "/a#b?c"
  // has the fragment "b?c" and no query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = rest.empty() ? "/" : std::string(rest);
  url.href = "http://" + url.host + (url.port ? ":" + std::to_string(*url.port) : "") + url.path +
             (url.query ? "?" + *url.query : "") + (url.fragment ? "#" + *url.fragment : "");
  return url;
}

}  // namespace auralith
