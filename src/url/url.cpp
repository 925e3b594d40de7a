/*
 * Turns absolute URL text into a Url by cutting a view of the cleaned text from the left: scheme,
 * authority, then what follows it. Username, password, path, query and fragment are
 * percent-encoded as they are stored, the host goes through parse_url_host, and serialize joins
 * the stored parts into href last. The first failing step returns its error, so a caller gets a
 * complete Url or none. The views point into a local string, while the Url keeps its own copies.
 */
#include "url/url.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "url/url_host.h"
#include "url/url_percent.h"

namespace auralith {

namespace {

struct SpecialScheme {
  std::string_view name;
  uint16_t default_port;
};

// Doubles as the list of accepted schemes: parse_url refuses a scheme it does not find here. Names
// must stay lower case, because they are compared with the already lower-cased scheme.
constexpr std::array<SpecialScheme, 5> kSchemes{
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tabs and newlines vanish anywhere; C0 controls and spaces at either end.
std::string clean_input(std::string_view input) {
  // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
  // trimmed like controls.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

bool is_authority_end(char c) { return is_path_separator(c) || c == '?' || c == '#'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

std::string encode(std::string_view s, UrlEncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) percent_encode_byte(c, set, out);
  return out;
}

// The path is split at '/' and '\'; "." segments are dropped and ".." removes
// the segment before it, each also in its %2e spellings. A dot segment at the
// very end leaves an empty last segment, so the path keeps its trailing '/'.
std::string parse_path(std::string_view input) {
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < input.size() && !is_path_separator(input[end])) ++end;
    bool last = end == input.size();
    // Encoding leaves '%' alone, so an escaped dot is still recognised below. "a/../b" pushes a,
    // removes it and pushes b, giving "/b"; "a/.." ends with one empty segment, giving "/".
    std::string segment = encode(input.substr(start, end - start), UrlEncodeSet::Path);
    if (is_double_dot(segment)) {
      // With no segment left to remove, ".." has no effect, so a path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(segment));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const std::string& segment : segments) {
    path += '/';
    path += segment;
  }
  return path;
}

// Returns no port for empty digits and for the scheme's default, so "443" under https disappears
// from the URL. Testing the range after each digit keeps value at 655359 or less, so a long run of
// digits cannot overflow it; leading zeros are accepted.
Result<std::optional<uint16_t>> parse_port(std::string_view digits, uint16_t default_port) {
  if (digits.empty()) return std::optional<uint16_t>();
  uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return fail(AppError("invalid port number"));
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return fail(AppError("invalid port number"));
  }
  if (value == default_port) return std::optional<uint16_t>();
  return std::optional<uint16_t>(static_cast<uint16_t>(value));
}

// A password without a username still gets its colon, as in ":pw@". Query and fragment are tested
// for presence, not content, so an empty one keeps its '?' or '#'.
std::string serialize(const Url& url) {
  std::string href = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    href += url.username;
    if (!url.password.empty()) href += ":" + url.password;
    href += '@';
  }
  href += url.host;
  if (url.port) href += fmt::format(":{}", *url.port);
  href += url.path;
  if (url.query) href += "?" + *url.query;
  if (url.fragment) href += "#" + *url.fragment;
  return href;
}

}  // namespace

Result<Url> parse_url(std::string_view raw_input) {
  if (raw_input.size() > std::numeric_limits<uint32_t>::max()) {
    return fail(AppError("URLs more than 4 GB are not supported"));
  }
  // Bytes that are not UTF-8 are read the way a decoder shows them: U+FFFD.
  std::string text =
      is_valid_utf8(raw_input) ? clean_input(raw_input) : clean_input(lossy_utf8(raw_input));
  std::string_view input = text;

  // Scheme.
  if (input.empty() || !is_alpha(input.front()))
    return fail(AppError("relative URL without a base"));
  size_t colon = 0;
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':')
    return fail(AppError("relative URL without a base"));
  Url url;
  for (char c : input.substr(0, colon))
    url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  const SpecialScheme* scheme = nullptr;
  for (const SpecialScheme& s : kSchemes) {
    if (s.name == url.scheme) scheme = &s;
  }
  if (!scheme) return fail(AppError(fmt::format("unsupported URL scheme: {}", url.scheme)));
  input.remove_prefix(colon + 1);

  // Any run of slashes and backslashes leads to the authority.
  while (!input.empty() && is_path_separator(input.front())) input.remove_prefix(1);
  size_t authority_end = 0;
  while (authority_end < input.size() && !is_authority_end(input[authority_end])) ++authority_end;
  std::string_view authority = input.substr(0, authority_end);
  // From here input is empty or begins with a slash, backslash, '?' or '#'; the path step at the
  // end relies on this.
  input.remove_prefix(authority_end);

  // Userinfo runs to the last '@'; earlier '@'s belong to it (and get encoded).
  size_t at = authority.rfind('@');
  // In "a@b:c@host" the userinfo is "a@b:c", so the username becomes "a%40b" and the password "c".
  // Without a colon the whole userinfo is the username.
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t password_colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, password_colon), UrlEncodeSet::Userinfo);
    if (password_colon != std::string_view::npos) {
      url.password = encode(userinfo.substr(password_colon + 1), UrlEncodeSet::Userinfo);
    }
    authority.remove_prefix(at + 1);
  }

  // Host, then an optional port after a ':' outside brackets.
  size_t port_colon = std::string_view::npos;
  bool inside_brackets = false;
  // Colons inside brackets belong to an IPv6 address: in "[::1]:80" the colon at index 5 is
  // chosen. The search stops at the first match, so "h:1:2" hands "1:2" to parse_port, which
  // refuses it.
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      port_colon = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, port_colon);
  if (host.empty()) return fail(AppError("empty host"));
  auto parsed_host = parse_url_host(host);
  if (!parsed_host) return std::move(parsed_host).error();
  url.host = std::move(parsed_host).value();
  if (port_colon != std::string_view::npos) {
    auto port = parse_port(authority.substr(port_colon + 1), scheme->default_port);
    if (!port) return std::move(port).error();
    url.port = *port;
  }

  // Path, query, fragment.
  size_t hash = input.find('#');
  // The fragment is cut off before the query is looked for, so a '?' after the '#' stays in the
  // fragment.
  if (hash != std::string_view::npos) {
    url.fragment = encode(input.substr(hash + 1), UrlEncodeSet::Fragment);
    input = input.substr(0, hash);
  }
  size_t question = input.find('?');
  if (question != std::string_view::npos) {
    url.query = encode(input.substr(question + 1), UrlEncodeSet::SpecialQuery);
    input = input.substr(0, question);
  }
  // The authority's own terminating separator starts the path; it is not a segment.
  if (!input.empty()) input.remove_prefix(1);
  url.path = parse_path(input);
  url.href = serialize(url);
  return url;
}

}  // namespace auralith
