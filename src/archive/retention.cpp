#include "archive/retention.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "archive/segment_peaks.h"
#include "core/file_replacement.h"
#include "core/text.h"

namespace auralith {

namespace {

constexpr int64_t kBatch = 256;

bool overlaps(const SegmentRecord& s, const PinnedSpan& p) {
  return p.start < s.end && p.end >= s.start;
}

}  // namespace

std::string retired_segment_name(const std::string& file) {
  return fmt::format(".{}.retired", file);
}

Result<double> free_space_percent(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) {
    return fail(AppError::from_errno(errno).context(
        fmt::format("failed to read the free space of {}", lossy_utf8(dir))));
  }
  if (st.f_blocks == 0) return 100.0;
  return 100.0 * static_cast<double>(st.f_bavail) / static_cast<double>(st.f_blocks);
}

Result<RetentionOutcome> apply_retention(Catalogue& catalogue, const std::string& dir,
                                         const RetentionRules& rules, UnixNanos now,
                                         std::span<const PinSource> pins,
                                         const FreeSpaceProbe& free_space) {
  RetentionOutcome out;
  if (!rules.any()) return out;
  std::vector<PinnedSpan> spans;
  for (const PinSource& source : pins) {
    for (const PinnedSpan& span : source()) spans.push_back(span);
  }
  uint64_t total = 0;
  if (rules.max_bytes) {
    Result<uint64_t> bytes = catalogue.total_bytes();
    if (!bytes) return fail(std::move(bytes).error());
    total = *bytes;
  }
  // Whether a rule still asks for the oldest segment to go.
  auto bites = [&](const SegmentRecord& s) -> Result<bool> {
    if (rules.keep_ns && s.end < now - *rules.keep_ns) return true;
    if (rules.max_bytes && total > *rules.max_bytes) return true;
    if (rules.min_free_percent) {
      Result<double> free = free_space(dir);
      if (!free) return fail(std::move(free).error());
      if (*free < *rules.min_free_percent) return true;
    }
    return false;
  };
  auto pinned = [&](const SegmentRecord& s) -> Result<bool> {
    if (rules.keep_marked_ns && s.end < now - *rules.keep_marked_ns) return false;
    for (const PinnedSpan& span : spans) {
      if (overlaps(s, span)) return true;
    }
    return catalogue.holds_mark(s);
  };
  UnixNanos after_start = INT64_MIN;
  int64_t after_id = INT64_MIN;
  for (;;) {
    Result<std::vector<SegmentRecord>> batch =
        catalogue.oldest_segments(after_start, after_id, kBatch);
    if (!batch) return fail(std::move(batch).error());
    if (batch->empty()) return out;
    for (const SegmentRecord& s : *batch) {
      after_start = s.start;
      after_id = s.id;
      Result<bool> due = bites(s);
      if (!due) return fail(std::move(due).error());
      // Segments are judged oldest first: once none of the rules bites,
      // none bites for a younger one either.
      if (!*due) return out;
      Result<bool> keep = pinned(s);
      if (!keep) return fail(std::move(keep).error());
      if (*keep) continue;
      // The file leaves its name for a hidden one before its row goes, so
      // that a stop at any point leaves what the next start can tell
      // apart (archive_opening.h): a row with its file retired (put back),
      // or a retired file with no row (deleted).
      const std::string path = dir + "/" + s.file;
      const std::string retired = dir + "/" + retired_segment_name(s.file);
      if (::rename(path.c_str(), retired.c_str()) != 0 && errno != ENOENT) {
        out.failures.push_back(
            fmt::format("failed to delete {}: {}", lossy_utf8(path), os_error_text(errno)));
        continue;
      }
      (void)sync_parent_directory(retired);
      if (Status removed = catalogue.remove_segment_accounted(s); !removed) {
        (void)::rename(retired.c_str(), path.c_str());
        return fail(std::move(removed).error());
      }
      if (::unlink(retired.c_str()) != 0 && errno != ENOENT) {
        out.failures.push_back(
            fmt::format("failed to delete {}: {}", lossy_utf8(retired), os_error_text(errno)));
      }
      // The summary is derived from the segment: gone with it, quietly.
      (void)::unlink((dir + "/" + segment_peaks_name(s.file)).c_str());
      ++out.removed;
      out.bytes += s.bytes;
      total -= std::min(total, s.bytes);
    }
  }
}

}  // namespace auralith
