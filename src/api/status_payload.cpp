/*
 * Builds the status answer from one set of ring counters and the stream's description, deriving
 * the wraps and the two durations from them.
 */
#include "api/status_payload.h"

#include <utility>

namespace auralith {

namespace {

// Whole frames first (a partial frame does not count), then seconds.
double seconds_of(uint64_t samples, uint16_t channels, uint32_t sample_rate) {
  // Keeps the integer division below from dividing by zero; no channels means no duration.
  if (channels == 0) return 0.0;
  // With 96001 samples on 2 channels this is 48000 frames, the odd sample dropped, which at 48000
  // Hz is 1.0 second.
  const uint64_t frames = samples / channels;
  return static_cast<double>(frames) / static_cast<double>(sample_rate);
}

}  // namespace

StatusPayload build_status_payload(const RingCounters& c, std::string source,
                                   uint32_t sample_rate, uint16_t channels,
                                   std::string sample_format, uint64_t ring_bytes) {
  StatusPayload p;
  p.source = std::move(source);
  p.sample_rate = sample_rate;
  p.channels = channels;
  p.sample_format = std::move(sample_format);
  p.head = c.head;
  p.len = c.len;
  p.capacity = c.capacity;
  p.total_written = c.total_written;
  p.wraps = ring_wraps(c);
  p.peak_level = c.peak_level;
  p.buffered_seconds = seconds_of(c.len, channels, sample_rate);
  p.capacity_seconds = seconds_of(c.capacity, channels, sample_rate);
  p.ring_bytes = ring_bytes;
  return p;
}

}  // namespace auralith
