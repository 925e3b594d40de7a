#pragma once
// ServiceEvent: one thing that happened in the service that other systems
// may want to hear of (a mark added, a clip saved or failed, a trigger, the device
// lost or back, a gap of lost audio), as a value: its kind, when it happened
// and its fields in the order they are written. Made where the thing happens
// and handed whole to the EventHub (event_hub.h), which passes it on to the
// webhooks and MQTT. The builders below are the one place each kind's
// fields are named.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/wall_time.h"

namespace auralith {

enum class EventKind { MarkAdded, ClipSaved, Trigger, DeviceLost, DeviceBack, Gap, ClipFailed };

// "mark", "clip_saved", "trigger", "device_lost", "device_back", "gap",
// "clip_failed": the word the documents carry as "event".
std::string_view event_kind_word(EventKind kind);

// A field's value: a boolean, a count or position, a decimal number (seconds,
// levels), a text, or null (a time that is not known).
using EventValue = std::variant<std::monostate, bool, uint64_t, double, std::string>;

struct EventField {
  std::string name;
  EventValue value;
  bool operator==(const EventField&) const = default;
};

struct ServiceEvent {
  EventKind kind = EventKind::MarkAdded;
  UnixNanos time = 0;  // when it happened, by the wall clock
  std::vector<EventField> fields;

  // The value of the field `name`, if the event has one.
  const EventValue* field(std::string_view name) const;
  bool operator==(const ServiceEvent&) const = default;
};

// A mark `id` at `position`, at `time` by the ring's sample clock when known
// (else `now`), labelled `label`.
ServiceEvent mark_added_event(uint64_t id, uint64_t position, std::optional<UnixNanos> time,
                              std::string label, UnixNanos now);

// A clip `id` written to `path`: `samples` interleaved samples from `start`,
// labelled `label`, kept because of `cause` ("api", "key", "level", "mqtt"…).
struct SavedClip {
  uint64_t id = 0;
  uint64_t start = 0;
  uint64_t samples = 0;
  double seconds = 0.0;
  std::string path;
  std::string label;
  std::string cause;
};
ServiceEvent clip_saved_event(SavedClip clip, UnixNanos now);

// A clip `id` whose file `path` could not be written, for `reason`.
struct FailedClip {
  uint64_t id = 0;
  std::string path;
  std::string label;
  std::string cause;
  std::string reason;
};
ServiceEvent clip_failed_event(FailedClip clip, UnixNanos now);

// A level trigger fired: the period from `position` on reached
// `threshold_dbfs`, and clip `clip` keeps it.
ServiceEvent trigger_event(uint64_t clip, uint64_t position, double threshold_dbfs, UnixNanos now);

// The capture device `device` went away.
ServiceEvent device_lost_event(std::string device, UnixNanos now);
// The device is back after `silent_seconds` recorded as silence.
ServiceEvent device_back_event(std::string device, double silent_seconds, UnixNanos now);

// A stretch of `samples` interleaved samples from `position` (lasting
// `seconds`) filled with silence for audio lost to `cause` ("overrun",
// "suspend", "device_lost"), from `time`.
ServiceEvent gap_event(uint64_t position, uint64_t samples, double seconds, std::string cause,
                       UnixNanos time);

}  // namespace auralith
