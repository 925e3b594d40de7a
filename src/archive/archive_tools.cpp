#include "archive/archive_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "archive/archive_opening.h"
#include "archive/archiver.h"
#include "archive/segment_series.h"
#include "archive/segment_writer.h"
#include "codec/sample_traits.h"
#include "core/file_replacement.h"
#include "core/text.h"
#include "ring/ring_file_layout.h"

namespace auralith {

namespace {

Result<Catalogue> open_existing(const std::string& dir) {
  const std::string path = dir + "/" + kCatalogueName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(AppError(
        fmt::format("no archive catalogue in {}: {} is missing", lossy_utf8(dir), kCatalogueName)));
  }
  return Catalogue::open(dir, /*create=*/false);
}

bool catalogue_file(const std::string& name) {
  return name == kCatalogueName || name == std::string(kCatalogueName) + "-wal" ||
         name == std::string(kCatalogueName) + "-shm" ||
         name == std::string(kCatalogueName) + "-journal";
}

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
  auto time_of = [&](uint64_t p) {
    return from_time + static_cast<UnixNanos>((p - std::min(p, from)) / channels * kNanosPerSecond /
                                              std::max<uint32_t>(header.format.sample_rate, 1));
  };
  const RingExtent extent = recoverable_extent(header);
  const uint64_t total = header.counters.total_written;
  const uint64_t oldest = total - extent.count;
  if (total <= from) {
    if (Status ended = catalogue.end_run(run.id, from_time); !ended)
      return fail(std::move(ended).error());
    return std::optional<std::string>();
  }
  std::string said;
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
  if (Status ended = catalogue.end_run(run.id, time_of(total)); !ended)
    return fail(std::move(ended).error());
  return std::optional<std::string>(
      fmt::format("archived {} samples the killed run left in ring file {} to {}{}", total - start,
                  lossy_utf8(file.path()), lossy_utf8(dir), said));
}

}  // namespace

Result<std::vector<std::string>> check_archive(const std::string& dir) {
  Result<Catalogue> catalogue = open_existing(dir);
  if (!catalogue) return fail(std::move(catalogue).error());
  Result<std::vector<SegmentRecord>> segments = catalogue->all_segments();
  if (!segments) return fail(std::move(segments).error());
  std::vector<std::string> faults;
  std::set<std::string> named;
  for (const SegmentRecord& s : *segments) {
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
    }
  }
  std::error_code ec;
  std::vector<std::string> extra;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || catalogue_file(name) || named.count(name) != 0) continue;
    extra.push_back(fmt::format("extra: {}", lossy_utf8(name)));
  }
  std::sort(extra.begin(), extra.end());
  faults.insert(faults.end(), extra.begin(), extra.end());
  return faults;
}

Result<std::vector<SegmentRecord>> list_archive(const std::string& dir,
                                                std::optional<UnixNanos> from,
                                                std::optional<UnixNanos> to) {
  Result<Catalogue> catalogue = open_existing(dir);
  if (!catalogue) return fail(std::move(catalogue).error());
  if (!from && !to) return catalogue->all_segments();
  return catalogue->segments_between(from.value_or(INT64_MIN / 2), to.value_or(INT64_MAX / 2));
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
  const std::string path = std::filesystem::absolute(file.path(), ec).string();
  const RingFileHeader& header = file.header();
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
