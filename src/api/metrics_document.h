#pragma once
// The body of GET /metrics: the service's state and history as Prometheus
// metrics, every name under the "auralith_" prefix (plus the conventional
// process_start_time_seconds), in base units, counters ending in _total.
// Built from the run's facts, values copied under the ring's lock and the API
// thread's own statistics; nothing here touches the ring.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_stats.h"
#include "core/run_facts.h"
#include "timeline/gap_record.h"
#include "timeline/ring_counters.h"

namespace auralith {

// What the metrics read of the ring, copied under its lock.
struct RingMetrics {
  RingCounters counters;
  std::array<GapTotals, kGapCauses.size()> gaps{};
};

// `version`: the running program's, for auralith_build_info.
std::string write_metrics(const RunFacts& facts, std::string_view version, const RingMetrics& ring,
                          const HttpStats& http);

}  // namespace auralith
