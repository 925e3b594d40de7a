/*
 * Translates between MQTT payloads and API routes. parse_mqtt_command checks a JSON object and
 * flattens its members into a query string, which the link hands to the route of that command.
 * write_command_result then wraps the route's status and body, or a parse failure given as a 400,
 * into one JSON object for the result topic.
 */
#include "notify/mqtt_command.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "notify/event_document.h"

namespace auralith {

namespace {

// RFC 3986 unreserved characters stay; every other byte is %XX.
std::string percent_encode(std::string_view text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up format as two hex digits and not as negative numbers: "ü"
  // in UTF-8 becomes %C3%BC.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

RouteAnswer clips_not_available(std::string_view) {
  return {503, "text/plain; charset=UTF-8", "clips are not available"};
}

Result<MqttCommand> parse_mqtt_command(std::string_view payload) {
  // Checked ahead of the parse, so an oversized payload is never parsed; exactly 65536 bytes still
  // pass.
  if (payload.size() > kMaxCommandBytes) {
    return fail(AppError(fmt::format("the command is larger than {} bytes", kMaxCommandBytes)));
  }
  boost::system::error_code ec;
  boost::json::value parsed =
      boost::json::parse(boost::json::string_view(payload.data(), payload.size()), ec);
  if (ec) return fail(AppError("the command is not a JSON object: " + ec.message()));
  if (!parsed.is_object()) return fail(AppError("the command is not a JSON object"));
  const boost::json::object& object = parsed.as_object();
  const boost::json::value* name = object.if_contains("command");
  if (name == nullptr || !name->is_string()) {
    return fail(AppError("the command names no \"command\""));
  }
  MqttCommand command;
  command.command = std::string(name->as_string());
  // The link sends whatever is not "mark" to the clip route, so a name added here needs its own
  // branch there too.
  if (command.command != "mark" && command.command != "clip") {
    return fail(
        AppError(fmt::format("unknown command {}; known: mark, clip", json_text(command.command))));
  }
  // {"command":"mark","label":"front door","seconds_ago":2} becomes
  // "label=front%20door&seconds_ago=2". Values are only turned into text here; whether they make
  // sense is left to the route. Booleans, nulls, arrays and objects have no query form and fail
  // the whole command.
  for (const auto& member : object) {
    if (member.key() == "command") continue;
    std::string text;
    const boost::json::value& v = member.value();
    if (v.is_string()) {
      text = std::string(v.as_string());
    } else if (v.is_int64()) {
      text = std::to_string(v.as_int64());
    } else if (v.is_uint64()) {
      text = std::to_string(v.as_uint64());
    } else if (v.is_double()) {
      text = fmt::format("{}", v.as_double());
    } else {
      return fail(AppError(fmt::format("parameter {} must be a string or a number",
                                       json_text(std::string_view(member.key())))));
    }
    if (!command.query.empty()) command.query += '&';
    command.query += percent_encode(std::string_view(member.key())) + "=" + percent_encode(text);
  }
  return command;
}

std::string write_command_result(std::string_view command, const RouteAnswer& answer) {
  const bool ok = answer.status >= 200 && answer.status <= 299;
  // An empty name stands for a payload that could not be read, and is written as null.
  std::string out = "{\"command\":" + (command.empty() ? std::string("null") : json_text(command));
  out += fmt::format(",\"status\":{},\"ok\":{}", answer.status, ok ? "true" : "false");
  // A failure's body goes out as a JSON string whatever its content type, so "error" is text in
  // every case.
  if (!ok) return out + ",\"error\":" + json_text(answer.body) + "}";
  boost::system::error_code ec;
  if (answer.content_type.starts_with("application/json")) {
    // The route's own document, checked so that the answer stays one JSON value.
    (void)boost::json::parse(answer.body, ec);
    if (!ec) return out + ",\"result\":" + answer.body + "}";
  }
  // Reached by other content types, and by a body labelled JSON that does not parse: pasted in
  // raw, it would break the whole answer.
  return out + ",\"result\":" + json_text(answer.body) + "}";
}

}  // namespace auralith
