#pragma once
// FileReplacement: writes a file so that a failure never damages what was
// there. A regular file (or a path with nothing there yet), reached through
// any symbolic links, is written to a temporary file beside it and renamed
// over it only by commit(); the links stay links. Anything else (a FIFO
// another program reads, a device, /dev/stdout, /proc/<pid>/fd/N) is opened
// and written where it is, never renamed over. Failures are errno values, so
// each caller words its own message.

#include <cstdint>
#include <span>
#include <string>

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
  // Closes, then moves a temporary file into place. Either way nothing is
  // left open or behind afterwards.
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
