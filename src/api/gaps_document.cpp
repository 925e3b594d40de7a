/*
 * Writes a list of gaps in two forms, a JSON array with full details and a compact header value,
 * both in the order given.
 */
#include "api/gaps_document.h"

#include <fmt/format.h>

#include "core/wall_time.h"
#include "status/status_payload.h"
#include "timeline/ring_counters.h"

namespace auralith {

std::string write_gaps_json(const std::vector<Gap>& gaps, const StreamFormat& format) {
  std::string out = "[";
  for (const Gap& g : gaps) {
    // The text starts with the bracket, so a length above 1 means an element is already there.
    if (out.size() > 1) out += ',';
    fmt::format_to(std::back_inserter(out),
                   R"({{"position":{},"samples":{},"seconds":{},"cause":"{}","time":"{}"}})",
                   g.position, g.samples, format_json_double(samples_to_seconds(g.samples, format)),
                   gap_cause_label(g.cause), format_rfc3339_micros(g.time));
  }
  out += ']';
  return out;
}

// Gaps of 96 samples at 480 and 48 at 960 give "480:96,960:48".
std::string gaps_header_value(const std::vector<Gap>& gaps) {
  std::string out;
  for (const Gap& g : gaps) {
    if (!out.empty()) out += ',';
    fmt::format_to(std::back_inserter(out), "{}:{}", g.position, g.samples);
  }
  return out;
}

}  // namespace auralith
