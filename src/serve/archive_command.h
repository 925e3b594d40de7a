#pragma once
// `auralith archive check DIR` and `auralith archive list DIR`: what an
// archive written by `serve --archive` holds, read from its catalogue while
// the service may go on writing it. A check prints each fault on a line of
// its own and fails when there is any. `auralith archive rebuild DIR`
// writes a new catalogue from the segment files (archive/archive_rebuild.h)
// and says what it found and left out.

#include "cli/cli.h"
#include "core/result.h"

namespace auralith {

Status run_archive(ArchiveArgs args);

}  // namespace auralith
