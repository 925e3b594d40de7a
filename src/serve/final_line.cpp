#include "serve/final_line.h"

#include <fmt/format.h>

#include "core/text.h"

namespace auralith {

std::string format_final_line(std::string_view source_label, const RingCounters& counters,
                              uint32_t sample_rate, uint16_t channels, std::string_view output) {
  uint64_t frames = channels == 0 ? 0 : counters.len / channels;
  double seconds =
      sample_rate == 0 ? 0.0 : static_cast<double>(frames) / static_cast<double>(sample_rate);
  return fmt::format("Final: source={} | head={} | wraps={} | saved={:.2f}s -> {}", source_label,
                     counters.head, ring_wraps(counters), seconds, lossy_utf8(output));
}

}  // namespace auralith
