/*
 * Builds the JSON text of one service event by appending to a string, in the order the members are
 * to appear. Every name and text value passes through json_text, which quotes and escapes it,
 * while doubles pass through json_number. The link's other JSON documents are built with the same
 * two helpers.
 */
#include "notify/event_document.h"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

namespace auralith {

std::string json_text(std::string_view text) {
  return boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

std::string json_number(double v) {
  // fmt would write "nan" or "inf" here, and JSON has no such numbers.
  if (!std::isfinite(v)) return "null";
  return fmt::format("{}", v);
}

namespace {

std::string json_value(const EventValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // Kept as an integer, since a double cannot hold every value above 2^53.
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return json_number(v);
        } else {
          return json_text(v);
        }
      },
      value);
}

}  // namespace

std::string write_event_json(const ServiceEvent& event, const EventOrigin& origin) {
  std::string out = "{\"event\":" + json_text(event_kind_word(event.kind));
  out += ",\"time\":" + json_text(format_rfc3339_micros(event.time));
  out += ",\"host\":" + json_text(origin.host);
  out += ",\"source\":" + json_text(origin.source);
  // Four members already stand before these, so each field brings its own comma and an event
  // without fields still closes as valid JSON.
  for (const EventField& f : event.fields) {
    out += "," + json_text(f.name) + ":" + json_value(f.value);
  }
  out += "}";
  return out;
}

}  // namespace auralith
