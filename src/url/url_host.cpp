#include "url/url_host.h"

#include "core/text.h"
#include "url/url_idna.h"
#include "url/url_ip.h"
#include "url/url_percent.h"

namespace auralith {

namespace {

bool is_forbidden_domain_code_point(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> parse_url_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(AppError("invalid IPv6 address"));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::move(address).error();
    return "[" + serialize_ipv6(*address) + "]";
  }
  std::string domain = lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::move(ascii).error();
  // Checked after decoding and mapping, since either may produce such a character: "%2541" decodes
  // to "%41", whose '%' is refused.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return fail(AppError("invalid domain character"));
  }
  // A numeric last label commits the host to IPv4: a failure here is an error, not a domain.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::move(address).error();
    return serialize_ipv4(*address);
  }
  return std::move(ascii).value();
}

}  // namespace auralith
