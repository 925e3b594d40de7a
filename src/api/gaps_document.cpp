#include "api/gaps_document.h"

#include <fmt/format.h>

#include "status/status_payload.h"
#include "core/wall_time.h"

namespace auralith {

std::string write_gaps_json(const std::vector<Gap>& gaps, uint32_t sample_rate,
                            uint16_t channels) {
  std::string out = "[";
  for (const Gap& g : gaps) {
    if (out.size() > 1) out += ',';
    const double seconds =
        channels == 0 || sample_rate == 0
            ? 0.0
            : static_cast<double>(g.samples / channels) / static_cast<double>(sample_rate);
    fmt::format_to(std::back_inserter(out),
                   R"({{"position":{},"samples":{},"seconds":{},"cause":"{}","time":"{}"}})",
                   g.position, g.samples, format_json_double(seconds), gap_cause_label(g.cause),
                   format_rfc3339_micros(g.time));
  }
  out += ']';
  return out;
}

std::string gaps_header_value(const std::vector<Gap>& gaps) {
  std::string out;
  for (const Gap& g : gaps) {
    if (!out.empty()) out += ',';
    fmt::format_to(std::back_inserter(out), "{}:{}", g.position, g.samples);
  }
  return out;
}

}  // namespace auralith
