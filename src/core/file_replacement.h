#pragma once
// FileReplacement: writes a file so that a failure never damages what was
// there. A regular file (or a path with nothing there yet), reached through
// any symbolic links, is written to a temporary file beside it and renamed
// over it only by commit(); the links stay links. Anything else (a FIFO
// another program reads, a device, /dev/stdout, /proc/<pid>/fd/N) is opened
// and written where it is, never renamed over. Failures are errno values, so
// each caller words its own message.
//
// Durability: commit() returns only once the bytes are on the disk. The
// temporary file is fsynced, renamed, and its directory fsynced, so whoever
// held the same audio (a ring file's saved mark, a truncation, a deletion)
// may let go of it the moment commit() succeeds: a power cut after that
// finds the file whole, and one before it finds the old copy. Every writer
// of audio goes through this class, so the rule lives here alone.
//
// A temporary file ".<name>.<8 hex digits>.part" is flock()ed by its writer
// from the moment it exists until it is renamed or removed; one that nobody
// holds is left over from a process that died, and
// remove_stale_temporaries() clears it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace auralith {

using OsStatus = Result<void, int>;

// Finds out, before anything is worth saving, whether a FileReplacement of
// `path` could later open and write there, leaving no trace: a temporary file
// beside a regular-file target is created, given one block of zeroes (so a
// file system that is already full says so now) and removed; an existing
// target is opened for writing but never truncated; a FIFO or device is only
// checked for write permission, because opening a FIFO waits for a reader.
// A directory gives EISDIR. Fails with the errno the real write would meet.
OsStatus probe_file_replacement(const std::string& path);

// What remove_stale_temporaries() took away.
struct RemovedTemporary {
  std::string path;
  uint64_t bytes = 0;
};

// Removes from `dir` the temporary files of this class's naming that no live
// process holds: the writer's flock is free, the file belongs to this user,
// and it is not an empty file created in the last few seconds (a writer
// between creating and locking it). Unreadable directories and files that
// cannot be removed are skipped silently: this is tidying, never a failure.
std::vector<RemovedTemporary> remove_stale_temporaries(const std::string& dir);

// fsync()s the directory that holds `path`, so a rename or create in it
// survives a power cut.
OsStatus sync_parent_directory(const std::string& path);

class FileReplacement {
 public:
  // `path` holds the raw bytes of the target path; nothing is touched yet.
  explicit FileReplacement(std::string path);
  // An unfinished temporary file is closed and removed; the target is left alone.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Resolves where the bytes go and opens the temporary file or the path
  // itself. An existing target must be writable, as for a plain write.
  OsStatus open();
  // Writes all of `bytes`, resuming after interruptions.
  OsStatus write(std::span<const uint8_t> bytes);
  // Syncs and closes, then moves a temporary file into place and syncs its
  // directory; a file written in place is synced too (a pipe or a device
  // that cannot be synced is not a failure). Either way nothing is left open
  // or behind afterwards.
  OsStatus commit();

  int fd() const { return fd_; }
  // The temporary file while it exists; empty when writing the path itself.
  const std::string& temp_path() const { return temp_; }

 private:
  OsStatus open_direct(const std::string& path);
  void discard();

  std::string path_;
  std::string target_;  // the file a temporary replaces
  std::string temp_;
  int fd_ = -1;
};

}  // namespace auralith
