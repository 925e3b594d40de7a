#pragma once
// The one summary line serve prints after the ring has been saved.

#include <cstdint>
#include <string>
#include <string_view>

#include "ring/ring_counters.h"

namespace auralith {

// "Final: source={} | head={} | wraps={} | saved={:.2}s -> {}": the saved
// duration counts whole frames of the stored samples; `output` is the raw path,
// shown with ill-formed UTF-8 replaced.
std::string format_final_line(std::string_view source_label, const RingCounters& counters,
                              uint32_t sample_rate, uint16_t channels, std::string_view output);

}  // namespace auralith
