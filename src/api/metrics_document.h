#pragma once
// The body of GET /metrics: the service's state and history as Prometheus
// metrics, every name under the "auralith_" prefix (plus the conventional
// process_start_time_seconds), in base units, counters ending in _total.
// Built from values copied under the ring's lock and the API thread's own
// statistics; nothing here touches the ring.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_stats.h"
#include "core/wall_time.h"
#include "ring/gap_record.h"
#include "ring/ring_counters.h"

namespace auralith {

struct MetricsInputs {
  RingCounters counters;
  std::array<GapTotals, kGapCauses.size()> gaps{};
  uint64_t ring_bytes = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::string_view sample_format;
  std::string_view source_label;
  std::string_view version;
  UnixNanos process_start = 0;
};

std::string write_metrics(const MetricsInputs& in, const HttpStats& http);

}  // namespace auralith
