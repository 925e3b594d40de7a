#pragma once
// The one summary line serve prints after the ring has been saved.

#include <string>

#include "core/run_facts.h"
#include "timeline/ring_counters.h"

namespace auralith {

// "Final: source={} | head={} | wraps={} | saved={:.2}s -> {}": the saved
// duration is the buffered seconds of `counters`; the output path is shown
// with ill-formed UTF-8 replaced.
std::string format_final_line(const RunFacts& facts, const RingCounters& counters);

}  // namespace auralith
