#pragma once
// What `auralith archive` does with an archive directory while a service may
// be writing it: checking the catalogue against the files, listing the
// segments, both only reading; and, at the start of a service whose ring file outlived a
// killed run, archiving what that ring still holds.

#include <optional>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "core/result.h"
#include "core/wall_time.h"
#include "ring/ring_file.h"

namespace auralith {

// Every fault of the archive in `dir`, one line each:
//   "missing: NAME"                                 catalogued, no file
//   "size: NAME: catalogued N bytes, found M"
//   "checksum: NAME: catalogued XXXXXXXX, found YYYYYYYY"
//   "unreadable: NAME: why"
//   "samples: NAME: catalogued N, its header says M"
//   "position: NAME: catalogued first position N, its summary says M"
//   "overlap: A and B both hold positions X..Y of run R"
//   "hole: positions X..Y of run R, between A and B, are in no segment or gap row"
//   "extra: NAME"                                   a file the catalogue does not name
// Hidden files (a segment being written, ".name.<hex>.part") and the
// catalogue's own files are not segments. The catalogue is only read
// (Catalogue::open_read_only): one that is missing or damaged is refused.
Result<std::vector<std::string>> check_archive(const std::string& dir);

// The segments sharing time with [from, to), oldest first.
Result<std::vector<SegmentRecord>> list_archive(const std::string& dir,
                                                std::optional<UnixNanos> from,
                                                std::optional<UnixNanos> to);

// "START  END  run R  positions A..B  N bytes  NAME".
std::string segment_line(const SegmentRecord& segment);

// Archives what `file` (mapped for recovery, its header checked) holds past
// the last segment of the run that wrote it, when the catalogue in `dir`
// says that run used this ring file and never ended; the stretch the ring no
// longer holds is a gap. Then records that run's end. Says what it did, or
// nothing when the ring file belongs to no run of this archive.
Result<std::optional<std::string>> archive_left_ring(const std::string& dir, const RingFile& file,
                                                     uint64_t segment_seconds);

}  // namespace auralith
