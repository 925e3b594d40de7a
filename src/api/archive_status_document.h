#pragma once
// The object a service that keeps an archive adds to its status document,
// under "archive": how far back reads and overviews by clock reach, and
// whether the archiver keeps up, e.g.
//   {"oldest_time":"2026-12-15T10:41:05.123456Z","segments":144,
//    "bytes":51234567,"lag_seconds":12.5,"state":"ok"}
// "oldest_time" is null while the catalogue holds no segment; "state" is
// "stopped" while the archive's disk refuses writes. A service without an
// archive writes no such object, so its status stays byte for byte as it is.

#include <string>

#include "core/archive_stats.h"
#include "core/stream_format.h"

namespace auralith {

std::string write_archive_status_json(const ArchiveStats& archive, const StreamFormat& format);

}  // namespace auralith
