/*
 * Formats clips as JSON objects, and a list of them as an array that keeps the order of the span
 * it is given.
 */
#include "api/clips_document.h"

#include <fmt/format.h>

#include "api/marks_document.h"
#include "core/text.h"
#include "core/wall_time.h"

namespace auralith {

std::string write_clip_json(const ClipInfo& c) {
  // Quotes around the time are part of the argument, so an absent time prints as a bare null. The
  // path is made valid UTF-8 before escaping, as file names may hold other bytes.
  return fmt::format(
      R"({{"id":{},"state":"{}","start":{},"samples":{},"path":{},"label":{},"cause":"{}",)"
      R"("start_time":{},"cut_short":{}{}}})",
      c.id, clip_state_word(c.state), c.start, c.samples, json_string(lossy_utf8(c.path)),
      json_string(c.label), clip_cause_word(c.cause),
      c.start_time ? "\"" + format_rfc3339_micros(*c.start_time) + "\"" : "null",
      c.cut_short ? "true" : "false",
      c.state == ClipState::Failed ? ",\"reason\":" + json_string(c.reason) : "");
}

std::string write_clips_json(std::span<const ClipInfo> clips) {
  std::string out = "[";
  for (const ClipInfo& c : clips) {
    if (out.size() > 1) out += ',';
    out += write_clip_json(c);
  }
  out += ']';
  return out;
}

}  // namespace auralith
