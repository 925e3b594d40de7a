/*
 * Turns the facts of one happening into a ServiceEvent: each builder pairs a kind with a time and
 * an ordered list of named fields, moving the strings it was given. Readers get a kind's word from
 * event_kind_word() and look a value up by name with field(). Nothing is shared or kept between
 * calls.
 */
#include "core/service_event.h"

namespace auralith {

std::string_view event_kind_word(EventKind kind) {
  switch (kind) {
    case EventKind::MarkAdded:
      return "mark";
    case EventKind::ClipSaved:
      return "clip_saved";
    case EventKind::Trigger:
      return "trigger";
    case EventKind::DeviceLost:
      return "device_lost";
    case EventKind::DeviceBack:
      return "device_back";
    case EventKind::Gap:
      return "gap";
    case EventKind::ClipFailed:
      return "clip_failed";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new kind lacks its word.
  return "unknown";
}

// Scans in order, so the first of two equal names wins. The pointer leads into this event's own
// vector and dangles once the event is gone or its fields are reallocated.
const EventValue* ServiceEvent::field(std::string_view name) const {
  for (const EventField& f : fields) {
    if (f.name == name) return &f.value;
  }
  // Null means there is no such field, unlike a field that is present but holds std::monostate.
  return nullptr;
}

ServiceEvent mark_added_event(uint64_t id, uint64_t position, std::optional<UnixNanos> time,
                              std::string label, UnixNanos now) {
  // A mark whose own time is 100 but which is added at 250 is stamped 100; without a time it gets
  // 250.
  return {EventKind::MarkAdded,
          time.value_or(now),
          {{"id", id}, {"position", position}, {"label", std::move(label)}}};
}

ServiceEvent clip_saved_event(SavedClip clip, UnixNanos now) {
  return {EventKind::ClipSaved,
          now,
          {{"id", clip.id},
           {"start", clip.start},
           {"samples", clip.samples},
           {"seconds", clip.seconds},
           {"path", std::move(clip.path)},
           {"label", std::move(clip.label)},
           {"cause", std::move(clip.cause)}}};
}

ServiceEvent clip_failed_event(FailedClip clip, UnixNanos now) {
  return {EventKind::ClipFailed,
          now,
          {{"id", clip.id},
           {"path", std::move(clip.path)},
           {"label", std::move(clip.label)},
           {"cause", std::move(clip.cause)},
           {"reason", std::move(clip.reason)}}};
}

// The clip's id travels as "clip" here, while the clip events call theirs "id".
ServiceEvent trigger_event(uint64_t clip, uint64_t position, double threshold_dbfs, UnixNanos now) {
  return {EventKind::Trigger,
          now,
          {{"clip", clip}, {"position", position}, {"threshold_dbfs", threshold_dbfs}}};
}

ServiceEvent device_lost_event(std::string device, UnixNanos now) {
  return {EventKind::DeviceLost, now, {{"device", std::move(device)}}};
}

ServiceEvent device_back_event(std::string device, double silent_seconds, UnixNanos now) {
  return {EventKind::DeviceBack,
          now,
          {{"device", std::move(device)}, {"silent_seconds", silent_seconds}}};
}

// The samples and seconds are taken as given, not checked against each other, so the caller must
// make them agree.
ServiceEvent gap_event(uint64_t position, uint64_t samples, double seconds, std::string cause,
                       UnixNanos time) {
  return {EventKind::Gap,
          time,
          {{"position", position},
           {"samples", samples},
           {"seconds", seconds},
           {"cause", std::move(cause)}}};
}

}  // namespace auralith
