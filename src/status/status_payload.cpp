/*
 * Builds a status document from one set of ring counters and the facts of the run. Most values are
 * copied; wraps and the two durations come from helpers, which need the counters and, for seconds,
 * the format.
 */
#include "status/status_payload.h"

namespace auralith {

StatusPayload build_status_payload(const RingCounters& c, const RunFacts& facts) {
  StatusPayload p;
  p.source = facts.source_label;
  p.sample_rate = facts.format.sample_rate;
  p.channels = facts.format.channels;
  p.sample_format = facts.format_label;
  p.head = c.head;
  p.len = c.len;
  p.capacity = c.capacity;
  p.total_written = c.total_written;
  p.wraps = ring_wraps(c);
  p.peak_level = c.peak_level;
  p.buffered_seconds = buffered_seconds(c, facts.format);
  p.capacity_seconds = capacity_seconds(c, facts.format);
  p.ring_bytes = facts.ring_bytes;
  return p;
}

}  // namespace auralith
