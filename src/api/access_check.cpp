/*
 * Decides from header values alone whether a request may go on. The checks run in a fixed order
 * and the first one that fails supplies the refusal. Host and Origin go through one matcher, which
 * splits the value, looks the name up in the policy's list and compares the port. No state is kept
 * between calls, and the header views are only read during the call.
 */
#include "api/access_check.h"

#include <algorithm>
#include <cctype>

#include "core/access_token.h"
#include "core/host_port.h"

namespace auralith {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only the request's name is lowered here, so an entry with capitals in the policy would never
// match.
bool known_host(std::string_view name, const AccessPolicy& policy) {
  const std::string n = lower(name);
  return std::find(policy.host_names.begin(), policy.host_names.end(), n) !=
         policy.host_names.end();
}

// "host", "host:port", "[v6]" or "[v6]:port" naming this service. A Host
// without a port is taken by its name alone: the name is what a rebinding
// page cannot fake, and simple clients leave the port out.
bool host_matches(std::string_view value, const AccessPolicy& policy) {
  const Result<HostPort, HostPortFault> split = split_host_port(trim(value));
  if (!split || split->host.empty() || !known_host(split->host, policy)) return false;
  if (!split->port) return true;
  // An unusable port such as "99999" parses to nullopt, which equals no port, so the Host is
  // refused.
  return parse_port(*split->port) == policy.port;
}

// The service's own origin is "http://" and a Host it accepts.
bool origin_matches(std::string_view origin, const AccessPolicy& policy) {
  origin = trim(origin);
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || lower(origin.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  return host_matches(origin.substr(kScheme.size()), policy);
}

bool token_matches(std::optional<std::string_view> authorization, const std::string& token) {
  if (!authorization) return false;
  std::string_view v = trim(*authorization);
  constexpr std::string_view kScheme = "bearer";
  // The size test comes first so that the character after the scheme exists; requiring a blank
  // there refuses "bearerabc".
  if (v.size() <= kScheme.size() || lower(v.substr(0, kScheme.size())) != kScheme ||
      (v[kScheme.size()] != ' ' && v[kScheme.size()] != '\t')) {
    return false;
  }
  return tokens_equal(trim(v.substr(kScheme.size())), token);
}

}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // At most five digits get here, so stoul cannot throw; "00080" gives 80.
  const unsigned long value = std::stoul(std::string(text));
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::vector<std::string> loopback_host_names() { return {"localhost", "127.0.0.1", "[::1]"}; }

std::string host_name_of_address(std::string_view address) {
  // The colon search also proves the text is not empty before front() reads it. "::1" becomes
  // "[::1]".
  if (address.find(':') != std::string_view::npos && address.front() != '[') {
    return "[" + lower(address) + "]";
  }
  return lower(address);
}

std::optional<Refusal> check_access(const RequestFacts& request, const AccessPolicy& policy) {
  if (request.host_count > 1) return Refusal{400, "bad request: more than one Host header"};
  if (request.host_count == 0) {
    // HTTP/1.0 clients may leave Host out; HTTP/1.1 ones must send it.
    if (request.version >= 11) return Refusal{400, "bad request: missing Host header"};
  } else if (!host_matches(request.host, policy)) {
    return Refusal{421, "misdirected request: this service does not answer to that Host"};
  }
  if (request.origin && !origin_matches(*request.origin, policy)) {
    return Refusal{403, "forbidden: cross-origin requests are not served"};
  }
  // Other values, such as "same-site" or "none", and an absent header go on to the token check.
  if (request.sec_fetch_site && lower(trim(*request.sec_fetch_site)) == "cross-site") {
    return Refusal{403, "forbidden: cross-origin requests are not served"};
  }
  if (policy.token && !request.page && !token_matches(request.authorization, *policy.token)) {
    return Refusal{401, "unauthorized: this service needs its access token", true};
  }
  return std::nullopt;
}

}  // namespace auralith
