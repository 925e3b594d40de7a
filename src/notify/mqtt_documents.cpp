/*
 * Writes the retained documents that describe the service: its current state, and the
 * configurations from which Home Assistant builds its entities. The two sides must agree, because
 * the discovery templates read "level_dbfs" and "recording" out of the state document by name. Ids
 * and topics are all derived from the base topic, so changing it yields new entities. Nothing is
 * sent from here; the link publishes the results.
 */
#include "notify/mqtt_documents.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "notify/event_document.h"

namespace auralith {

std::string write_state_json(const MqttState& state, UnixNanos now) {
  // NaN and infinity count as silence, since clamp would let a NaN through.
  const double level = std::isfinite(state.level) ? std::clamp(double{state.level}, 0.0, 1.0) : 0.0;
  // Zero skips the logarithm, which would give -inf. A level of 0.25 gives about -12.041, and
  // 0.0000001 would give -140 but is raised to the floor of -120.
  const double dbfs =
      level > 0.0 ? std::max(20.0 * std::log10(level), kLevelFloorDbfs) : kLevelFloorDbfs;
  std::string out = "{\"time\":" + json_text(format_rfc3339_micros(now));
  out += ",\"source\":" + json_text(state.source);
  out += fmt::format(",\"recording\":{}", state.recording ? "true" : "false");
  out += ",\"level\":" + json_number(level);
  // Rounded to two decimals: -12.041 becomes -1204.1, then -1204, then -12.04.
  out += ",\"level_dbfs\":" + json_number(std::round(dbfs * 100.0) / 100.0);
  out += ",\"buffered_seconds\":" + json_number(state.buffered_seconds);
  out += ",\"capacity_seconds\":" + json_number(state.capacity_seconds);
  out += "}";
  return out;
}

namespace {

// Letters, digits, '_' and '-' are all Home Assistant takes in an id.
std::string node_id(const std::string& topic) {
  // Works byte by byte, so "auralith/studio" becomes "auralith_studio" and a two-byte UTF-8 letter
  // becomes two underscores.
  std::string id;
  for (char c : topic) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    id += plain ? c : '_';
  }
  return id;
}

// An entity id Home Assistant accepts, "sensor.auralith_studio_level": it
// refuses upper case, '-', a leading or trailing '_' and "__" there, where
// the ids above may have them.
std::string entity_id(std::string_view domain, const std::string& id) {
  // An underscore is added only after a letter or digit, which rules out a leading one and merges
  // runs; the loop below trims the end. "auralith_Studio--PC_level" becomes
  // "auralith_studio_pc_level".
  std::string slug;
  for (char c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '_') {
      slug += '_';
    }
  }
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  return json_text(fmt::format("{}.{}", domain, slug.empty() ? "auralith" : slug));
}

}  // namespace

std::vector<MqttMessage> discovery_messages(const std::string& prefix, const std::string& topic,
                                            const std::string& host) {
  const std::string node = node_id(topic);
  // A fragment shared by the three documents; the same identifier in each is what groups the
  // entities into one device. Its braces are doubled only for this format call, because it is
  // later inserted as an argument and not read as a format again.
  const std::string device = fmt::format(
      R"("device":{{"identifiers":[{}],"name":{},"manufacturer":"auralith","model":"auralith","sw_version":{}}})",
      json_text(node), json_text("auralith " + host), json_text(AURALITH_VERSION));
  const std::string availability = fmt::format(
      R"("availability_topic":{},"payload_available":"online","payload_not_available":"offline")",
      json_text(topic + "/availability"));
  const std::string state_topic = json_text(topic + "/state");
  std::vector<MqttMessage> out;
  // Four braces in the format leave two in the output, which is how a Home Assistant template
  // opens and closes.
  out.push_back(
      {fmt::format("{}/sensor/{}/level/config", prefix, node),
       fmt::format(
           R"({{"name":"Level","unique_id":{},"default_entity_id":{},"state_topic":{},"value_template":"{{{{ value_json.level_dbfs }}}}","unit_of_measurement":"dBFS","state_class":"measurement","icon":"mdi:microphone",{},{}}})",
           json_text(node + "_level"), entity_id("sensor", node + "_level"), state_topic,
           availability, device)});
  out.push_back(
      {fmt::format("{}/binary_sensor/{}/recording/config", prefix, node),
       fmt::format(
           R"({{"name":"Recording","unique_id":{},"default_entity_id":{},"state_topic":{},"value_template":"{{{{ 'ON' if value_json.recording else 'OFF' }}}}","payload_on":"ON","payload_off":"OFF","device_class":"running",{},{}}})",
           json_text(node + "_recording"), entity_id("binary_sensor", node + "_recording"),
           state_topic, availability, device)});
  // The press payload is itself JSON, so json_text escapes it into a string; Home Assistant sends
  // it unescaped to the command topic, where it is parsed like any client's command.
  out.push_back(
      {fmt::format("{}/button/{}/keep_last_minute/config", prefix, node),
       fmt::format(
           R"({{"name":"Keep the last minute","unique_id":{},"default_entity_id":{},"command_topic":{},"payload_press":{},"icon":"mdi:content-save",{},{}}})",
           json_text(node + "_keep_last_minute"), entity_id("button", node + "_keep_last_minute"),
           json_text(topic + "/command"), json_text(kKeepLastMinuteCommand), availability,
           device)});
  return out;
}

}  // namespace auralith
