#pragma once
// What the MQTT link needs to know before it starts, read from the serve
// options and checked when the service starts: the broker's address
// (mqtt://HOST[:PORT], 1883 by default), the base topic, the credentials
// from the password file, and how often the state is published.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace auralith {

struct MqttBroker {
  std::string host;  // a name or an address, IPv6 without its brackets
  uint16_t port = 1883;
  bool operator==(const MqttBroker&) const = default;
};

struct MqttCredentials {
  std::string username;
  std::optional<std::string> password;  // a secret: never logged
};

struct MqttSettings {
  MqttBroker broker;
  std::string topic;  // the base topic, "auralith/studio"
  std::optional<MqttCredentials> credentials;
  std::chrono::milliseconds interval{10'000};
  // Where Home Assistant's discovery documents go ("homeassistant"); none
  // are published when it is empty.
  std::optional<std::string> discovery_prefix = "homeassistant";
};

// "mqtt://HOST:PORT" or "mqtt://HOST"; fails with "--mqtt must look like
// mqtt://HOST:PORT: {why}".
Result<MqttBroker> parse_mqtt_broker(std::string_view text);

// The first line of the file at `path`: "USER:PASSWORD", or "USER" alone for
// a user with no password. Fails with "failed to read --mqtt-password-file
// {path}: …" or "--mqtt-password-file {path} holds no user name"; no failure
// says anything of what the file holds.
Result<MqttCredentials> read_mqtt_password_file(const std::string& path);

// "auralith/{host}", the host's name with '+', '#' and '/' made '_'.
std::string default_mqtt_topic(std::string_view host);

// A topic we may publish under (and subscribe to below): UTF-8, no wildcards
// ('+', '#'), not empty, no NUL. Fails with "--mqtt-topic {topic} cannot be
// published to: …".
Status check_mqtt_topic(std::string_view topic);
// The same rules for the discovery prefix: "--mqtt-discovery-prefix {prefix}
// cannot be published to: …".
Status check_mqtt_discovery_prefix(std::string_view prefix);

// The machine's name, "localhost" when it has none.
std::string host_name();

}  // namespace auralith
