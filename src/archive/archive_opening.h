#pragma once
// Opening an archive for a service that will write it: the catalogue and
// the folder must agree before anything in the folder is touched, because a
// start that trusted a missing or damaged catalogue would take every segment
// file for a leftover.
//
// What a stop at any point can leave, and what the start does with it
// (segments are sealed under a hidden temporary name, their row committed
// durably, then renamed into place; see segment_series.h):
//   - a hidden temporary file ".NAME.<hex>.part" that no process holds: the
//     writer died before the row, so nothing names it; removed.
//   - the newest row naming a file that is not in place, with a temporary
//     file of that name whose size and checksum are the row's: the rename
//     never happened; the file is put in place.
//   - a row naming a file that is not in place, with ".NAME.retired" there:
//     retention renamed it on its way out but its row stayed; put back.
//   - ".NAME.retired" with no row naming NAME: retention's removal was
//     committed; deleted.
// Anything else is refused, with nothing changed, in one sentence naming
// the folder, the fault and the command that repairs it: segment files with
// a catalogue that is missing, empty, damaged, written by a newer program
// or holding impossible values; a row whose file is missing or of another
// size; an audio file no row names. A folder with no segment files and no
// catalogue is a new archive, and gets one.

#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "core/result.h"

namespace auralith {

// The command the refusal names.
std::string archive_repair_command(const std::string& dir);

struct OpenedArchive {
  Catalogue catalogue;
  // What the start put right, one line each, for the log.
  std::vector<std::string> notes;
};

// Opens DIR's catalogue for writing once it and the folder agree. The caller
// holds the archive's lock (ArchiveLock).
Result<OpenedArchive> open_archive_for_writing(const std::string& dir);

}  // namespace auralith
