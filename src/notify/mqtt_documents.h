#pragma once
// The documents the MQTT link publishes besides the events: the service's
// state, retained on `<topic>/state`,
//
//   {"time":"…","source":"mic:default","recording":true,"level":0.25,
//    "level_dbfs":-12.04,"buffered_seconds":42.5,"capacity_seconds":3600}
//
// and the Home Assistant discovery documents (retained, under the discovery
// prefix, `homeassistant/` by default) that make the service a device with a
// level sensor, a recording binary sensor and a "keep the last minute" button
// whose press is a clip command. Each names the entity id it asks for as
// `default_entity_id` ("sensor.auralith_studio_level"), the key Home
// Assistant reads for it.

#include <string>
#include <vector>

#include "core/wall_time.h"

namespace auralith {

struct MqttState {
  std::string source;
  bool recording = false;  // capturing from the device (not lost, not stopped)
  float level = 0.0f;      // the newest period's peak, 0..1
  double buffered_seconds = 0.0;
  double capacity_seconds = 0.0;
};

// The floor of level_dbfs: silence is written as this rather than -inf.
inline constexpr double kLevelFloorDbfs = -120.0;

std::string write_state_json(const MqttState& state, UnixNanos now);

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool operator==(const MqttMessage&) const = default;
};

// The discovery documents, under `prefix`, for a service publishing under
// `topic` on the machine `host`; their entity ids are made from the topic,
// so two services on one broker are two devices.
std::vector<MqttMessage> discovery_messages(const std::string& prefix, const std::string& topic,
                                            const std::string& host);

// The button's press: a clip of the last 60 seconds.
inline constexpr std::string_view kKeepLastMinuteCommand =
    R"({"command":"clip","seconds_before":60,"seconds_after":0,"label":"keep the last minute"})";

}  // namespace auralith
