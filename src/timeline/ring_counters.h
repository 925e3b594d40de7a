#pragma once
// RingCounters: the five values readers copy out of a Recorder under its lock
// and work with after releasing it; and the one rule for the numbers derived
// from them (wraps, and durations in the stream's format), which the status
// document, the dashboard and the final line all show.

#include <cstdint>

#include "core/stream_format.h"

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

// How long `frames` frames last at `sample_rate`. A rate of 0 leaves an
// infinite or NaN quotient, which the status document writes as null; serve
// refuses such a rate before it records.
inline double frames_to_seconds(uint64_t frames, uint32_t sample_rate) {
  return static_cast<double>(frames) / static_cast<double>(sample_rate);
}

// How long `samples` interleaved samples last: whole frames only (a partial
// frame does not count, and with no channels there are no frames).
inline double samples_to_seconds(uint64_t samples, const StreamFormat& f) {
  if (f.channels == 0) return 0.0;
  return frames_to_seconds(samples / f.channels, f.sample_rate);
}

inline double buffered_seconds(const RingCounters& c, const StreamFormat& f) {
  return samples_to_seconds(c.len, f);
}

inline double capacity_seconds(const RingCounters& c, const StreamFormat& f) {
  return samples_to_seconds(c.capacity, f);
}

}  // namespace auralith
