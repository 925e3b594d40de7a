/*
 * Checks an archive's catalogue against its files, lists its segments, and archives what a ring
 * file still holds of a run that never ended. The check gathers faults as lines, first row by row,
 * then between neighbouring segments of a run, then for names no row has; a failing catalogue read
 * ends it with an error instead. The ring path takes the archive lock before it opens the
 * catalogue for writing, and copies samples only once the last run matches the ring file.
 * Positions count samples across channels, so times divide by the channel count.
 */
#include "archive/archive_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "archive/archive_opening.h"
#include "archive/archive_rebuild.h"
#include "archive/archiver.h"
#include "archive/segment_peaks.h"
#include "archive/segment_reader.h"
#include "archive/segment_series.h"
#include "archive/segment_writer.h"
#include "codec/sample_traits.h"
#include "core/file_replacement.h"
#include "core/text.h"
#include "ring/ring_file_layout.h"

namespace auralith {

namespace {

// A catalogue that opened but fails to read (a damaged page).
AppError unreadable(const std::string& dir, AppError error) {
  return std::move(error).context(fmt::format(
      "failed to read the archive catalogue {}/{}; `auralith archive rebuild {}` writes a new one "
      "from the segment files",
      lossy_utf8(dir), kCatalogueName, lossy_utf8(dir)));
}

// What a segment's own file says against its row: the sample count in its
// header, the first position in its summary (when that keeps one).
std::optional<std::string> header_fault(const std::string& dir, const SegmentRecord& s) {
  Result<SegmentHeader> header = read_segment_header(dir + "/" + s.file, s.codec);
  if (!header) {
    return fmt::format("unreadable: {}: {}", lossy_utf8(s.file),
                       header.error().causes().empty() ? header.error().message()
                                                       : header.error().causes().front());
  }
  if (header->samples != s.samples) {
    return fmt::format("samples: {}: catalogued {}, its header says {}", lossy_utf8(s.file),
                       s.samples, header->samples);
  }
  // A summary without facts, or one that counts other samples than the row, is passed over: its
  // position is compared only when both describe the same number of samples.
  if (std::optional<SegmentFacts> facts = read_segment_facts(dir, s.file);
      facts && facts->samples == s.samples && facts->first_position != s.first_position) {
    return fmt::format("position: {}: catalogued first position {}, its summary says {}",
                       lossy_utf8(s.file), s.first_position, facts->first_position);
  }
  return std::nullopt;
}

// Each run's segments against the next: none shares positions with the one
// before it, and positions between them are a gap row's.
Result<std::vector<std::string>> sequence_faults(Catalogue& catalogue,
                                                 std::vector<SegmentRecord> segments) {
  std::sort(segments.begin(), segments.end(), [](const SegmentRecord& a, const SegmentRecord& b) {
    return std::pair(a.run, a.first_position) < std::pair(b.run, b.first_position);
  });
  std::vector<std::string> faults;
  for (size_t i = 1; i < segments.size(); ++i) {
    const SegmentRecord& a = segments[i - 1];
    const SegmentRecord& b = segments[i];
    if (a.run != b.run) continue;
    // End positions are exclusive. With a holding 0..1000 and b 900..1900 the line says 900..1000;
    // the smaller end is taken because b may lie wholly inside a.
    if (a.end_position() > b.first_position) {
      faults.push_back(fmt::format("overlap: {} and {} both hold positions {}..{} of run {}",
                                   lossy_utf8(a.file), lossy_utf8(b.file), b.first_position,
                                   std::min(a.end_position(), b.end_position()), a.run));
      continue;
    }
    if (a.end_position() == b.first_position) continue;
    Result<std::vector<ArchiveGap>> gaps =
        catalogue.gaps_at(a.run, a.end_position(), b.first_position);
    if (!gaps) return fail(std::move(gaps).error());
    // Walks the gap rows forward from a's end, counting a row only if it starts at or before what
    // is covered so far. With a ending at 1000 and b starting at 1600, rows 1000+400 and 1400+200
    // move `covered` to 1400, then 1600: no hole. This relies on rows arriving in order of
    // position; one without a position covers nothing.
    uint64_t covered = a.end_position();
    for (const ArchiveGap& g : *gaps) {
      if (g.position && *g.position <= covered)
        covered = std::max(covered, *g.position + g.samples);
    }
    if (covered < b.first_position) {
      faults.push_back(fmt::format(
          "hole: positions {}..{} of run {}, between {} and {}, are in no segment or gap row",
          a.end_position(), b.first_position, a.run, lossy_utf8(a.file), lossy_utf8(b.file)));
    }
  }
  return faults;
}

// Continues the run after its last segment: records what the ring lost as a gap, copies the rest
// into new segments, then ends the run. S must be the ring file's own sample type, since the
// mapped bytes are read as S.
template <RingSampleType S>
Result<std::optional<std::string>> archive_left_as(const std::string& dir, const RingFile& file,
                                                   uint64_t segment_seconds, Catalogue& catalogue,
                                                   const ArchiveRun& run) {
  const RingFileHeader& header = file.header();
  Result<std::optional<SegmentRecord>> last = catalogue.last_segment(run.id);
  if (!last) return fail(std::move(last).error());
  uint64_t from = *last ? (*last)->end_position() : 0;
  UnixNanos from_time = *last ? (*last)->end : run.started;
  const uint64_t channels = std::max<uint16_t>(header.format.channels, 1);
  // Places a position in time at the nominal rate, counted from the last segment's end. In stereo
  // at 48000 Hz, a p 96000 past `from` is 48000 frames, one second later. A p below `from` gives
  // `from_time`, as the unsigned difference would otherwise wrap.
  auto time_of = [&](uint64_t p) {
    return from_time + static_cast<UnixNanos>((p - std::min(p, from)) / channels * kNanosPerSecond /
                                              std::max<uint32_t>(header.format.sample_rate, 1));
  };
  const RingExtent extent = recoverable_extent(header);
  const uint64_t total = header.counters.total_written;
  const uint64_t oldest = total - extent.count;
  // Every sample written is already in a segment, so only the run's end is missing; it is set to
  // the last segment's end, or to the run's start if it has none.
  if (total <= from) {
    if (Status ended = catalogue.end_run(run.id, from_time); !ended)
      return fail(std::move(ended).error());
    return std::optional<std::string>();
  }
  std::string said;
  // With `from` 1000 and `oldest` 4000 the row covers 3000 samples and copying starts at 4000.
  // Without it check_archive would report a hole between the last segment and the new one.
  if (from < oldest) {
    const ArchiveGap gap{run.id, from, oldest - from, from_time, time_of(oldest), "ring_lapped"};
    if (Status added = catalogue.add_gap(gap); !added) return fail(std::move(added).error());
    said = fmt::format("; {} samples the ring no longer held are a gap", oldest - from);
  }
  const uint64_t start = std::max(from, oldest);
  SegmentSeries<S> series(catalogue, dir, header.format, run.id,
                          segment_samples_for(header.format, segment_seconds), nullptr);
  const auto* storage = reinterpret_cast<const S*>(file.samples());
  uint64_t p = start;
  while (p < total) {
    // Maps a position to its slot in the circular storage: with capacity 1000, extent.start 700
    // and oldest 5000, position 5400 is slot 100. The piece then stops at the storage's end (900
    // samples here), at `total`, or where the series has no more room, whichever comes first, so
    // each append is one contiguous span.
    const uint64_t index = (extent.start + (p - oldest)) % header.capacity;
    const uint64_t n = std::min({total - p, header.capacity - index, series.room()});
    if (Status appended =
            series.append(p, time_of(p), time_of(p + n), std::span<const S>(storage + index, n));
        !appended) {
      return fail(std::move(appended).error());
    }
    p += n;
  }
  if (Status closed = series.close(); !closed) return fail(std::move(closed).error());
  // Comes after the last segment is closed because archive_left_ring passes over a run that has an
  // end: ended earlier, a failed append would leave the rest of the ring beyond a later call's
  // reach.
  if (Status ended = catalogue.end_run(run.id, time_of(total)); !ended)
    return fail(std::move(ended).error());
  return std::optional<std::string>(
      fmt::format("archived {} samples the killed run left in ring file {} to {}{}", total - start,
                  lossy_utf8(file.path()), lossy_utf8(dir), said));
}

}  // namespace

// Tests each row from the cheapest test on and reports at most one fault for it: the file's
// presence, its size, its checksum, then its header and summary.
Result<std::vector<std::string>> check_archive(const std::string& dir) {
  Result<Catalogue> catalogue = Catalogue::open_read_only(dir);
  if (!catalogue) return fail(std::move(catalogue).error());
  Result<std::vector<SegmentRecord>> segments = catalogue->all_segments();
  if (!segments) return fail(unreadable(dir, std::move(segments).error()));
  std::vector<std::string> faults;
  std::set<std::string> named;
  for (const SegmentRecord& s : *segments) {
    // Recorded before any test, so a file with a fault is not listed as extra too.
    named.insert(s.file);
    const std::string path = dir + "/" + s.file;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      faults.push_back(fmt::format("missing: {}", lossy_utf8(s.file)));
      continue;
    }
    if (static_cast<uint64_t>(st.st_size) != s.bytes) {
      faults.push_back(fmt::format("size: {}: catalogued {} bytes, found {}", lossy_utf8(s.file),
                                   s.bytes, st.st_size));
      continue;
    }
    Result<WrittenSegment> sum = checksum_file(path);
    if (!sum) {
      faults.push_back(fmt::format(
          "unreadable: {}: {}", lossy_utf8(s.file),
          sum.error().causes().empty() ? sum.error().message() : sum.error().causes().front()));
    } else if (sum->checksum != s.checksum) {
      faults.push_back(fmt::format("checksum: {}: catalogued {:08x}, found {:08x}",
                                   lossy_utf8(s.file), s.checksum, sum->checksum));
    } else if (std::optional<std::string> fault = header_fault(dir, s)) {
      faults.push_back(std::move(*fault));
    }
  }
  Result<std::vector<std::string>> sequence = sequence_faults(*catalogue, *segments);
  if (!sequence) return fail(unreadable(dir, std::move(sequence).error()));
  faults.insert(faults.end(), sequence->begin(), sequence->end());
  std::error_code ec;
  std::vector<std::string> extra;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || is_catalogue_file(name) || named.count(name) != 0 ||
        name == kLeftOutFolder)
      continue;
    extra.push_back(fmt::format("extra: {}", lossy_utf8(name)));
  }
  // Directory order is unspecified; sorting keeps the report the same from one check to the next.
  std::sort(extra.begin(), extra.end());
  faults.insert(faults.end(), extra.begin(), extra.end());
  return faults;
}

Result<std::vector<SegmentRecord>> list_archive(const std::string& dir,
                                                std::optional<UnixNanos> from,
                                                std::optional<UnixNanos> to) {
  Result<Catalogue> catalogue = Catalogue::open_read_only(dir);
  if (!catalogue) return fail(std::move(catalogue).error());
  Result<std::vector<SegmentRecord>> segments =
      !from && !to
          ? catalogue->all_segments()
          : catalogue->segments_between(from.value_or(INT64_MIN / 2), to.value_or(INT64_MAX / 2));
  if (!segments) return fail(unreadable(dir, std::move(segments).error()));
  return segments;
}

std::string segment_line(const SegmentRecord& s) {
  return fmt::format("{}  {}  run {}  positions {}..{}  {} bytes  {}",
                     format_rfc3339_micros(s.start), format_rfc3339_micros(s.end), s.run,
                     s.first_position, s.end_position(), s.bytes, s.file);
}

Result<std::optional<std::string>> archive_left_ring(const std::string& dir, const RingFile& file,
                                                     uint64_t segment_seconds) {
  if (Status prepared = prepare_archive_dir(dir); !prepared)
    return fail(std::move(prepared).error());
  Result<ArchiveLock> lock = ArchiveLock::take(dir);
  if (!lock) return fail(std::move(lock).error());
  Result<OpenedArchive> opened = open_archive_for_writing(dir);
  if (!opened) return fail(std::move(opened).error());
  std::optional<Catalogue> catalogue(std::move(opened->catalogue));
  Result<std::optional<ArchiveRun>> run = catalogue->last_run();
  if (!run) return fail(std::move(run).error());
  std::error_code ec;
  // Paths are compared as text. Making this one absolute settles a relative spelling; symbolic
  // links are not resolved, so the same file reached another way does not match.
  const std::string path = std::filesystem::absolute(file.path(), ec).string();
  const RingFileHeader& header = file.header();
  // Only the latest run is considered, and it must lack an end, name this ring file and have its
  // format; otherwise no samples are copied.
  if (!*run || (*run)->ended || (*run)->ring_file != path || (*run)->format != header.format) {
    return std::optional<std::string>();
  }
  return with_ring_sample_type(
      header.format.sample_format,
      [&]<RingSampleType S>() {
        return archive_left_as<S>(dir, file, segment_seconds, *catalogue, **run);
      },
      []() -> Result<std::optional<std::string>> { return std::optional<std::string>(); });
}

}  // namespace auralith
