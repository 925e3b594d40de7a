#pragma once
// Catalogue: the archive's index, DIR/catalogue.sqlite, the one place that
// says which segment files hold which stretch of which run, where audio is
// missing and why, and which moments were marked. A segment's row is
// committed, durably, once its file is whole and synced under its hidden
// name and before the file is renamed into place; a row is removed,
// durably, before its file is deleted. What a stop at any point leaves is
// told apart at the next start (archive_opening.h).
//
// The schema is versioned with SQLite's user_version: a catalogue written by
// a newer program is refused with both versions named, an older one is
// brought up to date step by step in one transaction. doc/archive.md
// describes every table for readers with the sqlite3 shell. The journal is
// WAL, so those readers never block the archiver.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/sqlite_db.h"
#include "core/result.h"
#include "core/stream_format.h"
#include "core/wall_time.h"

namespace auralith {

// The schema this program writes.
inline constexpr int64_t kCatalogueSchemaVersion = 1;
inline constexpr const char* kCatalogueName = "catalogue.sqlite";

// One serve run that archived: positions count from 0 in each run.
struct ArchiveRun {
  int64_t id = 0;
  UnixNanos started = 0;
  StreamFormat format;
  std::string source;
  std::optional<std::string> ring_file;  // absolute path, raw bytes
  std::optional<UnixNanos> ended;        // set by a clean stop
};

struct SegmentRecord {
  int64_t id = 0;
  int64_t run = 0;
  uint64_t first_position = 0;  // interleaved samples, in the run's count
  uint64_t samples = 0;
  UnixNanos start = 0;  // time of the first sample
  UnixNanos end = 0;    // time just after the last
  std::string file;     // name inside the archive directory
  std::string codec;    // "flac", "wavpack" or "wav"
  uint64_t bytes = 0;
  uint32_t checksum = 0;  // CRC-32C of the file's bytes

  uint64_t end_position() const { return first_position + samples; }
};

// A stretch the archive lacks or holds as silence. `position` is empty for
// time that no run recorded (the service was down).
struct ArchiveGap {
  int64_t run = 0;
  std::optional<uint64_t> position;
  uint64_t samples = 0;
  UnixNanos start = 0;
  UnixNanos end = 0;
  // overrun, suspend, device_lost (silence in the audio); ring_lapped (the
  // archiver fell a ring behind); disk (the archive could not be written);
  // downtime (between runs).
  std::string cause;
};

struct ArchivedMark {
  int64_t run = 0;
  uint64_t mark_id = 0;
  uint64_t position = 0;
  std::optional<UnixNanos> time;
  std::string label;
};

class Catalogue {
 public:
  // Opens DIR/catalogue.sqlite, creating it with `create`, and brings its
  // schema up to date. Refuses a newer schema: "catalogue … has schema
  // version N; this program reads versions up to M".
  static Result<Catalogue> open(const std::string& dir, bool create);

  Result<int64_t> begin_run(const ArchiveRun& run);
  Status end_run(int64_t run, UnixNanos at);
  Result<std::optional<ArchiveRun>> last_run();
  Result<std::optional<ArchiveRun>> run(int64_t id);

  // The segment, with the marks and gaps inside it, in one transaction.
  Status add_segment(SegmentRecord& segment, const std::vector<ArchivedMark>& marks,
                     const std::vector<ArchiveGap>& gaps);
  // A gap already known (same run and position, or same start for a
  // downtime) keeps the longer extent.
  Status add_gap(const ArchiveGap& gap);

  // The newest segment of `run`, by position; of any run when none is given.
  Result<std::optional<SegmentRecord>> last_segment(std::optional<int64_t> run = std::nullopt);
  // Segments sharing time with [from, to), oldest first.
  Result<std::vector<SegmentRecord>> segments_between(UnixNanos from, UnixNanos to);
  // Segments of `run` sharing positions with [start, end), by position.
  Result<std::vector<SegmentRecord>> segments_at(int64_t run, uint64_t start, uint64_t end);
  // The oldest `limit` segments after the one with id `after_start`/`after_id`
  // in (start, id) order: the order retention removes them in.
  Result<std::vector<SegmentRecord>> oldest_segments(UnixNanos after_start, int64_t after_id,
                                                     int64_t limit);
  Result<std::vector<SegmentRecord>> all_segments();
  Result<std::vector<SegmentRecord>> segments_named(const std::string& file);
  Result<std::vector<ArchiveGap>> gaps_between(UnixNanos from, UnixNanos to);
  // Gaps of `run` sharing positions with [start, end), by position.
  Result<std::vector<ArchiveGap>> gaps_at(int64_t run, uint64_t start, uint64_t end);
  Result<uint64_t> total_bytes();
  // How many segments, their bytes, and the oldest one's start (none when
  // there are no segments).
  struct Totals {
    uint64_t segments = 0;
    uint64_t bytes = 0;
    std::optional<UnixNanos> oldest;
  };
  Result<Totals> totals();
  // Whether a mark of the segment's run lies inside it.
  Result<bool> holds_mark(const SegmentRecord& segment);
  Status remove_segment(int64_t id);
  // Removes the segment's row; when an older segment of its run stays (a
  // pinned one), its positions become a gap row of cause `removed`, in the
  // same transaction, so the run's positions stay accounted for.
  Status remove_segment_accounted(const SegmentRecord& segment);

  // Opens DIR/catalogue.sqlite only to read it, creating and changing
  // nothing: a file that is missing, empty, not an SQLite database, cut
  // short, without this program's schema or of a newer one is refused with
  // a sentence that says so and names `auralith archive rebuild DIR`.
  static Result<Catalogue> open_read_only(const std::string& dir);
  // Creates a catalogue of the current schema in the new file `path`,
  // written without a journal: its writer removes it on any failure and
  // puts it in place whole (archive rebuild).
  static Result<Catalogue> create_file(const std::string& path);
  // A run row with the id, end and all given; an id of 0 takes the next.
  Status insert_run(const ArchiveRun& run);

  SqliteDb& db() { return db_; }

 private:
  explicit Catalogue(SqliteDb db) : db_(std::move(db)) {}
  Status migrate(const std::string& path);
  Result<std::vector<SegmentRecord>> segment_rows(SqliteStatement& stmt);
  Result<std::vector<ArchiveGap>> gap_rows(SqliteStatement& stmt);

  SqliteDb db_;
};

}  // namespace auralith
