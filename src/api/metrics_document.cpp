/*
 * Writes the whole metrics answer in one pass over the values handed in: the run's facts, the
 * ring's figures, the archive's counters and the HTTP statistics. A plain metric is a family call,
 * which writes its HELP and TYPE lines, followed by its samples, and the text collects in one
 * PrometheusText until the end. The name is spelled out in both calls, so the two must be changed
 * together.
 */
#include "api/metrics_document.h"

#include <fmt/format.h>

#include "api/prometheus_text.h"

namespace auralith {

std::string write_metrics(const RunFacts& facts, std::string_view version, const RingMetrics& ring,
                          const HttpStats& http) {
  const RingCounters& c = ring.counters;
  PrometheusText t;
  using T = MetricType;

  t.family("auralith_build_info", T::Gauge, "Version of the running program; always 1.");
  // The version travels as a label, so the value is a constant. The explicit uint64_t picks the
  // integer overload of sample; a plain 1 would convert equally well to double and be ambiguous.
  t.sample("auralith_build_info", {{"version", version}}, uint64_t{1});
  t.family("auralith_stream_info", T::Gauge,
           "Capture source and sample format of this run; always 1.");
  t.sample("auralith_stream_info",
           {{"source", facts.source_label}, {"sample_format", facts.format_label}}, uint64_t{1});
  t.family("auralith_sample_rate_hertz", T::Gauge, "Frames per second of the capture.");
  t.sample("auralith_sample_rate_hertz", {}, uint64_t{facts.format.sample_rate});
  t.family("auralith_channels", T::Gauge, "Channels per frame of the capture.");
  t.sample("auralith_channels", {}, uint64_t{facts.format.channels});

  t.family("auralith_captured_samples_total", T::Counter,
           "Interleaved samples pushed into the ring since start, silence filled into gaps "
           "included; also the position of the next sample.");
  t.sample("auralith_captured_samples_total", {}, c.total_written);
  t.family("auralith_ring_capacity_samples", T::Gauge, "Interleaved samples the ring can hold.");
  t.sample("auralith_ring_capacity_samples", {}, c.capacity);
  t.family("auralith_ring_held_samples", T::Gauge, "Interleaved samples the ring holds now.");
  t.sample("auralith_ring_held_samples", {}, c.len);
  t.family("auralith_ring_capacity_bytes", T::Gauge, "Memory of the ring's storage.");
  t.sample("auralith_ring_capacity_bytes", {}, facts.ring_bytes);
  t.family("auralith_ring_wraps_total", T::Counter, "Times the ring has been filled completely.");
  t.sample("auralith_ring_wraps_total", {}, ring_wraps(c));
  t.family("auralith_buffered_seconds", T::Gauge, "Audio the ring holds now.");
  t.sample("auralith_buffered_seconds", {}, buffered_seconds(c, facts.format));
  t.family("auralith_peak_level_ratio", T::Gauge,
           "Peak magnitude of the latest block, as a fraction of full scale.");
  t.sample("auralith_peak_level_ratio", {}, static_cast<double>(c.peak_level));

  t.family("auralith_gaps_total", T::Counter,
           "Stretches of lost audio filled with silence, by cause (overrun, suspend, "
           "device_lost).");
  // Every cause gets a line, zero included, so its series exists before the first gap. The totals
  // are indexed by the enum's value, not by the place in kGapCauses.
  for (GapCause cause : kGapCauses) {
    t.sample("auralith_gaps_total", {{"cause", gap_cause_label(cause)}},
             ring.gaps[static_cast<size_t>(cause)].gaps);
  }
  t.family("auralith_gap_samples_total", T::Counter,
           "Interleaved samples of silence filled into gaps, by cause.");
  // A second loop over the causes, because the text format wants all samples of one metric
  // together under its own TYPE line.
  for (GapCause cause : kGapCauses) {
    t.sample("auralith_gap_samples_total", {{"cause", gap_cause_label(cause)}},
             ring.gaps[static_cast<size_t>(cause)].samples);
  }

  // Without an archive these metrics are absent altogether, not reported as zero.
  if (const ArchiveStats* a = facts.archive.get()) {
    // Relaxed loads are enough for figures that are only reported: each is read whole, but nothing
    // orders one against another, so segments and bytes may stem from slightly different moments.
    constexpr auto relaxed = std::memory_order_relaxed;
    t.family("auralith_archive_segments_total", T::Counter,
             "Archive segments written by this run.");
    t.sample("auralith_archive_segments_total", {}, a->segments.load(relaxed));
    t.family("auralith_archive_bytes_total", T::Counter,
             "Bytes of the archive segments written by this run.");
    t.sample("auralith_archive_bytes_total", {}, a->bytes.load(relaxed));
    t.family("auralith_archive_removed_segments_total", T::Counter,
             "Archive segments removed by retention during this run.");
    t.sample("auralith_archive_removed_segments_total", {}, a->removed.load(relaxed));
    t.family("auralith_archive_errors_total", T::Counter,
             "Failed archive writes, syncs and catalogue updates.");
    t.sample("auralith_archive_errors_total", {}, a->errors.load(relaxed));
    t.family("auralith_archive_lag_seconds", T::Gauge,
             "Audio recorded but not yet in a closed archive segment.");
    // The lag is kept in samples and converted here, as the metric's unit is seconds.
    t.sample("auralith_archive_lag_seconds", {},
             samples_to_seconds(a->lag_samples.load(relaxed), facts.format));
    t.family("auralith_archive_lost_samples_total", T::Counter,
             "Interleaved samples the ring overwrote before the archiver could take them.");
    t.sample("auralith_archive_lost_samples_total", {}, a->lost_samples.load(relaxed));
    t.family("auralith_archive_stopped", T::Gauge,
             "1 while the archive's disk refuses writes (archiving resumes when it takes them).");
    t.sample("auralith_archive_stopped", {}, uint64_t{a->stopped.load(relaxed) ? 1u : 0u});
  }

  t.family("auralith_http_requests_total", T::Counter,
           "HTTP requests answered, by route and status code.");
  // Only pairs of route and code that have occurred are in the map, so the others have no line.
  // The map iterates in key order, by route and then by code, which keeps the lines in a stable
  // order.
  for (const auto& [key, count] : http.requests()) {
    const std::string code = fmt::format("{}", key.second);
    t.sample("auralith_http_requests_total",
             {{"route", api_route_label(key.first)}, {"code", code}}, count);
  }
  t.family("auralith_http_response_bytes_total", T::Counter,
           "Bytes written to HTTP clients (heads and bodies), by route.");
  // Walks the fixed list of routes, so unlike the request counts a route that has sent nothing
  // still shows 0.
  for (const ApiRouteName& r : kApiRoutes) {
    t.sample("auralith_http_response_bytes_total", {{"route", r.label}}, http.bytes(r.route));
  }
  // No family call goes before this one, since histogram writes those lines itself.
  t.histogram("auralith_read_window_seconds", "Length of the windows answered by /read.",
              http.windows());

  t.family("process_start_time_seconds", T::Gauge,
           "Start time of the process since the Unix epoch.");
  // Nanoseconds are cut to microseconds before the cast, then divided into seconds:
  // 1700000000123456789 becomes 1700000000123456 and then about 1700000000.123456. The microsecond
  // count fits the 53 bits a double holds exactly; the nanosecond count would not.
  t.sample("process_start_time_seconds", {}, static_cast<double>(facts.started_at / 1000) / 1e6);
  return t.take();
}

}  // namespace auralith
