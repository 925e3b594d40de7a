#include "core/host_port.h"

namespace auralith {

std::string_view HostPort::address() const {
  // Only a bracketed text gives a host that starts with '[', and then it
  // ends with the matching ']'.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

Result<HostPort, HostPortFault> split_host_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return fail(HostPortFault::kUnclosedBracket);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return HostPort{text, std::nullopt};
    if (rest.front() != ':') return fail(HostPortFault::kTextAfterBracket);
    return HostPort{text.substr(0, close + 1), rest.substr(1)};
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return HostPort{text, std::nullopt};
  return HostPort{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace auralith
