#pragma once
// Splitting "host:port": the one reading of an address with a port, shared
// by the API (its listen address, and the Host and Origin of every request)
// and the MQTT broker's address. Each caller judges the port by its own
// rules and words its own errors; this only finds where host and port are.

#include <optional>
#include <string_view>

#include "core/result.h"

namespace auralith {

// "host", "host:port", "[v6]" or "[v6]:port" split at the colon before its
// port: the host as written, IPv6 brackets kept, and the text after that
// colon, none when there is no colon. An address with colons but no
// brackets ("::1:7345") splits at the last.
struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;

  // The host without the brackets of an IPv6 literal: what a resolver takes.
  std::string_view address() const;
};

// Why a text is not "host[:port]": a '[' with no ']', or something other
// than ":port" after the ']'.
enum class HostPortFault { kUnclosedBracket, kTextAfterBracket };

Result<HostPort, HostPortFault> split_host_port(std::string_view text);

}  // namespace auralith
