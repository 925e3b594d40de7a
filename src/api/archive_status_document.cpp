/*
 * Renders the archive's shared counters as one JSON object, reading each with its own relaxed
 * load, so the values may come from slightly different moments.
 */
#include "api/archive_status_document.h"

#include <fmt/format.h>

#include "core/wall_time.h"
#include "status/status_payload.h"
#include "timeline/ring_counters.h"

namespace auralith {

std::string write_archive_status_json(const ArchiveStats& a, const StreamFormat& format) {
  constexpr auto relaxed = std::memory_order_relaxed;
  // Loaded once, so the null test for the oldest time and the printed count agree.
  const uint64_t segments = a.catalogued_segments.load(relaxed);
  const std::string oldest =
      segments > 0 ? "\"" + format_rfc3339_micros(a.oldest_ns.load(relaxed)) + "\"" : "null";
  return fmt::format(
      "{{\"oldest_time\":{},\"segments\":{},\"bytes\":{},\"lag_seconds\":{},\"state\":\"{}\"}}",
      oldest, segments, a.catalogued_bytes.load(relaxed),
      format_json_double(samples_to_seconds(a.lag_samples.load(relaxed), format)),
      a.stopped.load(relaxed) ? "stopped" : "ok");
}

}  // namespace auralith
