#pragma once
// Archiver: the thread that keeps the ring's audio for longer than the ring
// can, as segment files in a directory catalogued in SQLite
// (segment_series.h, catalogue.h).
//
// It is a reader that follows the head, like a live stream: it looks at the
// total the last push published, without the lock, and copies what is new
// through the ring's cursor, a piece per hold, then encodes and writes
// outside the lock. Capture never waits for the disk: an archiver that is
// slow (a busy disk, a long fsync) finds its samples still in the ring and
// catches up; one that a whole ring has lapped records the lost stretch as a
// gap and goes on from the oldest sample held.
//
// A disk that fails (full, read-only, an I/O error) stops the archiver: the
// segment in progress is dropped, the fault is logged once and counted, and
// every retry interval retention is given its chance to make room and the
// segment is tried again from its first sample, which the ring still holds
// unless it lapped the archiver meanwhile (then a gap). The first success
// is logged as well.
//
// Stopping (after capture has stopped) archives everything recorded, closes
// the last segment and records the run's end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "archive/retention.h"
#include "core/archive_stats.h"
#include "core/journal_line.h"
#include "core/result.h"
#include "core/stream_format.h"
#include "core/wall_time.h"
#include "ring/recorder.h"

namespace auralith {

struct ArchiveConfig {
  std::string dir;  // raw path bytes
  uint64_t segment_seconds = 600;
  RetentionRules retention;
  std::vector<PinSource> pins;
  // How often the archiver looks for new samples and, once the disk
  // failed, tries again.
  std::chrono::milliseconds poll_interval{200};
  std::chrono::milliseconds retry_interval{1000};
};

// What the catalogue records about the run.
struct ArchiveRunFacts {
  StreamFormat format;
  std::string source;
  std::optional<std::string> ring_file;  // absolute path, raw bytes
  UnixNanos started = 0;
};

using ArchiveLog = std::function<void(LogPriority, const std::string&)>;

// Makes the archive directory (and its parents) if missing.
Status prepare_archive_dir(const std::string& dir);

// The archive directory held by one service at a time: an flock on the
// hidden file DIR/.lock, released when the holder goes (or its process
// dies). A second service on the same directory is refused, since two
// archivers would enter each other's segments as strays.
class ArchiveLock {
 public:
  // Fails with "archive DIR is in use by another service" when held.
  static Result<ArchiveLock> take(const std::string& dir);
  ArchiveLock() = default;
  ~ArchiveLock();
  ArchiveLock(ArchiveLock&& other) noexcept;
  ArchiveLock& operator=(ArchiveLock&& other) noexcept;
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;

 private:
  explicit ArchiveLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

template <RingSampleType S>
class Archiver {
 public:
  // Opens the archive (refused unless its catalogue and its files agree:
  // archive_opening.h), marks a killed run ended, records the run (and the
  // time since the last archived segment as downtime), then starts the
  // "archiver" thread.
  static Result<std::unique_ptr<Archiver>> start(SharedRecorderPtr<S> ring, ArchiveConfig config,
                                                 ArchiveRunFacts facts,
                                                 std::shared_ptr<ArchiveStats> stats,
                                                 ArchiveLog log);
  ~Archiver();
  Archiver(const Archiver&) = delete;
  Archiver& operator=(const Archiver&) = delete;

  // Archives what is recorded, closes the last segment, records the run's
  // end and joins the thread; lets go of the ring.
  void stop();

 private:
  struct State;
  explicit Archiver(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

#define AURALITH_DECLARE_ARCHIVER_(S) extern template class Archiver<S>;
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_ARCHIVER_)
#undef AURALITH_DECLARE_ARCHIVER_

}  // namespace auralith
