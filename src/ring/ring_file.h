#pragma once
// RingFile: a ring file held open by one process. The file is locked for as
// long as the object lives (a second run on the same path is refused, and a
// recovery cannot read a ring that is still being written), and its whole
// length can be mapped shared into memory, so that samples and counters
// written there outlive the process in the page cache.
//
// Serve opens the path, looks at what is there (`inspect`), saves unsaved
// audio it finds (see ring_file_recovery.h), then `recreate`s the file for its
// own run. `auralith recover` opens, maps and saves without recreating.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/byte_buffer.h"
#include "core/result.h"
#include "ring/ring_file_layout.h"

namespace auralith {

class RingFile {
 public:
  // Opens and locks `path` (raw bytes) for reading and writing; with `create`
  // an absent file is created empty and private to the user (0600). Fails when the path cannot be
  // opened, is not a regular file, or another process holds the lock.
  static Result<RingFile> open(const std::string& path, bool create);

  ~RingFile();
  RingFile(RingFile&& other) noexcept;
  RingFile& operator=(RingFile&& other) noexcept;
  RingFile(const RingFile&) = delete;
  RingFile& operator=(const RingFile&) = delete;

  // What the file holds: nothing (empty, or only audio already saved, or an
  // unsaved ring that never received a sample), the header of a ring whose
  // audio was not saved, or a failure naming why it is no ring file of ours.
  Result<std::optional<RingFileHeader>> inspect() const;

  // The header checked whole against the file, saved or not.
  Result<RingFileHeader> read_header() const;

  // Maps the samples of a file checked by inspect or read_header, for reading.
  Status map_for_recovery(const RingFileHeader& header);

  // Replaces the file's content by an empty ring of `identity`: its blocks
  // are reserved on disk first (a full disk or a file size limit fails here,
  // not later with a SIGBUS under the capture thread), its directory synced,
  // then header and samples are mapped read-write. The new file is marked unsaved once it is
  // complete, so a run stopped part way leaves a file that may be replaced.
  Status recreate(const RingFileIdentity& identity);

  // Hands the samples' mapping of a recreated file to the ring's storage.
  ByteBuffer take_samples() { return std::move(samples_); }

  // Stores the saved mark and waits until it is on disk.
  Status mark_saved();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Valid after map_for_recovery or recreate.
  const RingFileHeader& header() const { return header_; }
  // The mapped samples, until taken.
  const uint8_t* samples() const { return samples_.data(); }
  // The counters in the mapped header of a recreated file.
  RingFileLive* live() {
    return reinterpret_cast<RingFileLive*>(header_page_.data() + ring_file_offset::kLive);
  }
  // The mapped header page that holds them.
  std::span<uint8_t> header_page() { return header_page_.span(); }

 private:
  RingFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Result<ByteBuffer> map(uint64_t offset, uint64_t length, bool writable) const;
  Status write_header_word(size_t offset, uint64_t value);
  AppError error(std::string what, int err) const;

  std::string path_;
  int fd_ = -1;
  ByteBuffer header_page_;
  ByteBuffer samples_;
  RingFileHeader header_;
};

}  // namespace auralith
