/*
 * Formats the closing summary of a run; the saved seconds are worked out from the ring counters,
 * not measured from the written file.
 */
#include "serve/final_line.h"

#include <fmt/format.h>

#include "core/text.h"

namespace auralith {

std::string format_final_line(const RunFacts& facts, const RingCounters& counters) {
  return fmt::format("Final: source={} | head={} | wraps={} | saved={:.2f}s -> {}",
                     facts.source_label, counters.head, ring_wraps(counters),
                     buffered_seconds(counters, facts.format), lossy_utf8(facts.output));
}

}  // namespace auralith
