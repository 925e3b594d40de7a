/*
 * Writes a peak series as one JSON object with its low and high values as two arrays. The overload
 * with a timeline extends that finished object, so it relies on the plain one ending in its
 * closing brace.
 */
#include "api/peaks_document.h"

#include <iterator>

#include <fmt/format.h>

#include "api/gaps_document.h"

namespace auralith {

namespace {

void append_list(std::string& out, const std::vector<float>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    // The values must stay float here: 0.1f prints as 0.1, but widened to double it would print as
    // 0.10000000149011612.
    fmt::format_to(std::back_inserter(out), "{}", values[i]);
  }
  out += ']';
}

}  // namespace

std::string write_peaks_json(const PeakSeries& peaks) {
  std::string out;
  // Up to 14 characters per value, "-3.0517578e-05" being the longest kind.
  out.reserve(64 + 30 * peaks.lo.size());
  fmt::format_to(std::back_inserter(out), "{{\"start\":{},\"end\":{},\"min\":", peaks.start,
                 peaks.end);
  append_list(out, peaks.lo);
  out += ",\"max\":";
  append_list(out, peaks.hi);
  out += '}';
  return out;
}

}  // namespace auralith

namespace auralith {

std::string write_peaks_json(const PeakSeries& peaks, const PeakTimeline& timeline) {
  std::string out = write_peaks_json(peaks);
  out.pop_back();  // the closing brace
  // A time the clock does not know is left out, not written as null.
  if (timeline.start_time) {
    fmt::format_to(std::back_inserter(out), ",\"start_time\":\"{}\"",
                   format_rfc3339_micros(*timeline.start_time));
  }
  if (timeline.end_time) {
    fmt::format_to(std::back_inserter(out), ",\"end_time\":\"{}\"",
                   format_rfc3339_micros(*timeline.end_time));
  }
  out += ",\"gaps\":";
  out += write_gaps_json(timeline.gaps, timeline.format);
  out += '}';
  return out;
}

}  // namespace auralith
