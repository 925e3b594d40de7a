#pragma once
// StatusPayload: the service's status document, the body of GET /status and
// what the status command reads back. Written by hand in a fixed field order
// with a fixed number format; read back leniently (any key order, unknown keys
// skipped) but strictly typed.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/run_facts.h"
#include "timeline/ring_counters.h"

namespace auralith {

struct StatusPayload {
  std::string source;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::string sample_format;
  uint64_t head = 0;
  uint64_t len = 0;
  uint64_t capacity = 0;
  uint64_t total_written = 0;
  uint64_t wraps = 0;
  float peak_level = 0.0f;
  double buffered_seconds = 0.0;
  double capacity_seconds = 0.0;
  uint64_t ring_bytes = 0;

  bool operator==(const StatusPayload&) const = default;
};

// The document for counters copied under the ring's lock and the facts of
// the run; wraps and the two durations follow the rule in ring_counters.h.
StatusPayload build_status_payload(const RingCounters& c, const RunFacts& facts);

// One line of JSON, no whitespace, no trailing newline. Non-finite numbers
// are written as null.
Result<std::string> write_status_json(const StatusPayload& p);

// Accepts the object form (any key order, unknown keys skipped) or an array
// of the 13 values in field order. Failures name the line and column.
Result<StatusPayload> read_status_json(std::string_view json);

// The number text of the document for one value, exposed for the client and
// for tests: shortest round-trip digits, plain or exponent notation by range.
std::string format_json_double(double v);
std::string format_json_float(float v);

}  // namespace auralith
