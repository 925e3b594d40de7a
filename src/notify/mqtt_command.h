#pragma once
// The commands MQTT clients send to `<topic>/command`, and their answers on
// `<topic>/command/result`. A command is a JSON object naming the command
// and the parameters of the API route that does the same thing:
//
//   {"command":"mark","label":"door","seconds_ago":2}     as POST /marks
//   {"command":"clip","seconds_before":60,"label":"knock"} as POST /clips
//
// The parameters become the route's query, so a command is judged by the
// very code that judges the request, with the same answers. The answer:
//
//   {"command":"mark","status":201,"ok":true,"result":{…the route's JSON…}}
//   {"command":"mark","status":400,"ok":false,"error":"invalid seconds_ago: …"}

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace auralith {

// What an API route answered: its status and body.
struct RouteAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  bool operator==(const RouteAnswer&) const = default;
};

// A route the commands reach: takes the query ("label=door&seconds_ago=2").
using CommandRoute = std::function<RouteAnswer(std::string_view query)>;

// The clip route until a clip keeper is wired: 503 "clips are not available".
RouteAnswer clips_not_available(std::string_view query);

struct MqttCommand {
  std::string command;  // "mark" or "clip"
  std::string query;    // the route's query, percent-encoded
  bool operator==(const MqttCommand&) const = default;
};

inline constexpr size_t kMaxCommandBytes = 64 * 1024;

// Fails with a sentence: "the command is not a JSON object: …", "the
// command names no \"command\"", "unknown command \"x\"; known: mark, clip",
// "parameter {key} must be a string or a number", "the command is larger
// than 65536 bytes".
Result<MqttCommand> parse_mqtt_command(std::string_view payload);

// The answer to `command` (empty when it could not be read) given `answer`.
std::string write_command_result(std::string_view command, const RouteAnswer& answer);

}  // namespace auralith
