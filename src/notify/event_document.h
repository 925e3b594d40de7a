#pragma once
// The JSON document of one service event, the same for a webhook's POST body
// and an MQTT event message:
//
//   {"event":"mark","time":"2026-12-16T01:02:03.456789Z","host":"studio",
//    "source":"mic:default","id":3,"position":96000,"label":"door"}
//
// "event", "time", "host" and "source" first, then the kind's own fields in
// the order the event holds them (service_event.h). No secret of the
// service ever goes into it.

#include <string>
#include <string_view>

#include "core/service_event.h"

namespace auralith {

// Who the events come from, written into every document.
struct EventOrigin {
  std::string host;    // the machine's name
  std::string source;  // the run's source label, "mic:default"
};

std::string write_event_json(const ServiceEvent& event, const EventOrigin& origin);

// `text` as a JSON string literal, quotes included.
std::string json_text(std::string_view text);
// `v` in its shortest round-trip form ("0.5", "-18.25"); null when not finite.
std::string json_number(double v);

}  // namespace auralith
