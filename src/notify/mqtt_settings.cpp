/*
 * Turns the MQTT options into checked values before a link is started. The broker address, the
 * credentials file and the topics are each judged on their own, and a refusal is a sentence naming
 * the option at fault. Defaults that depend on the machine come from host_name and
 * default_mqtt_topic, whose result replaces the characters a topic level cannot hold.
 */
#include "notify/mqtt_settings.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/host_port.h"
#include "core/text.h"

namespace auralith {

namespace {

AppError bad_broker(std::string_view why) {
  return AppError(fmt::format("--mqtt must look like mqtt://HOST:PORT: {}", why));
}

}  // namespace

Result<MqttBroker> parse_mqtt_broker(std::string_view text) {
  constexpr std::string_view kScheme = "mqtt://";
  // Tested first only for its clearer message; the next check would refuse it as well.
  if (text.starts_with("mqtts://")) return fail(bad_broker("TLS (mqtts://) is not supported"));
  if (!text.starts_with(kScheme)) return fail(bad_broker("the address must start with mqtt://"));
  std::string_view rest = text.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return fail(bad_broker("a path, query or user name is not part of the address"));
  }
  const Result<HostPort, HostPortFault> split = split_host_port(rest);
  if (!split) {
    return fail(bad_broker(split.error() == HostPortFault::kUnclosedBracket
                               ? "an IPv6 address lacks its ']'"
                               : "unexpected text after the address"));
  }
  if (split->port && split->port->empty()) return fail(bad_broker("the port is empty"));
  MqttBroker broker;
  broker.host = std::string(split->address());
  if (broker.host.empty()) return fail(bad_broker("the host is empty"));
  if (split->port) {
    const std::string_view port = *split->port;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars takes no sign or space for an unsigned value, and stopping early shows trailing
    // text, as in "1883x". The range is checked before the cast, where 65537 would turn into 1.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return fail(bad_broker(fmt::format("invalid port {}", port)));
    }
    broker.port = static_cast<uint16_t>(value);
  }
  return broker;
}

Result<MqttCredentials> read_mqtt_password_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(AppError::from_errno(errno).context(
        fmt::format("failed to read --mqtt-password-file {}", path)));
  }
  std::string line;
  // Only the first line counts. An empty file sets failbit but not badbit, so it is reported
  // further down as holding no user name.
  std::getline(in, line);
  if (in.bad()) {
    return fail(AppError(fmt::format("failed to read --mqtt-password-file {}", path)));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  MqttCredentials credentials;
  // Split at the first colon, so "ann:a:b" gives the password "a:b". Without a colon the whole
  // line is the user name and the password stays unset, which differs from the empty password of
  // "ann:".
  const size_t colon = line.find(':');
  credentials.username = line.substr(0, colon);
  if (colon != std::string::npos) credentials.password = line.substr(colon + 1);
  if (credentials.username.empty()) {
    return fail(AppError(fmt::format("--mqtt-password-file {} holds no user name", path)));
  }
  return credentials;
}

std::string default_mqtt_topic(std::string_view host) {
  std::string name(host);
  for (char& c : name) {
    // '+' and '#' are wildcards and '/' would add a level: "a/b" becomes "auralith/a_b".
    if (c == '+' || c == '#' || c == '/') c = '_';
  }
  if (name.empty()) name = "localhost";
  return "auralith/" + name;
}

namespace {

Status check_topic(std::string_view option, std::string_view topic) {
  auto refuse = [&](std::string_view why) {
    return fail(AppError(fmt::format("{} {} cannot be published to: {}", option, topic, why)));
  };
  if (topic.empty()) return refuse("it is empty");
  if (!is_valid_utf8(topic)) return refuse("it is not UTF-8");
  // The explicit length keeps the NUL in the set. A topic holding one would be cut short where the
  // link passes it on as a C string.
  if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    return refuse("it holds a wildcard ('+' or '#') or a NUL");
  }
  if (topic.size() > 1024) return refuse("it is longer than 1024 bytes");
  return {};
}

}  // namespace

Status check_mqtt_topic(std::string_view topic) { return check_topic("--mqtt-topic", topic); }

Status check_mqtt_discovery_prefix(std::string_view prefix) {
  return check_topic("--mqtt-discovery-prefix", prefix);
}

std::string host_name() {
  char name[256] = {};
  // One byte less than the zeroed buffer is offered, so the name is terminated even if it was
  // truncated.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace auralith
