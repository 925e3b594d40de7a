#pragma once
// RingCounters: the five values readers copy out of a Recorder under its lock
// and work with after releasing it.

#include <cstdint>

namespace auralith {

struct RingCounters {
  uint64_t capacity = 0;
  uint64_t head = 0;
  uint64_t len = 0;
  uint64_t total_written = 0;
  float peak_level = 0.0f;

  bool operator==(const RingCounters&) const = default;
};

// Times the ring has been filled completely, counted from the total.
inline uint64_t ring_wraps(const RingCounters& c) {
  return c.capacity == 0 ? 0 : c.total_written / c.capacity;
}

}  // namespace auralith
