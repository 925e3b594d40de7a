#pragma once
// `auralith archive rebuild DIR`: a new catalogue written from the segment
// files alone, for an archive whose catalogue is lost or damaged.
//
// Each visible file is read as a segment: its name gives the time of its
// first sample, its header the stream and length, decoding it whole proves
// it readable, its bytes give the size and checksum, and its summary
// (".NAME.peaks", segment_peaks.h) the run, positions and exact times the
// archiver wrote. A segment whose summary keeps those facts gets its row
// back exactly; one without them (a summary missing, copied without hidden
// files, or written before summaries kept facts) goes into a run of its own
// stretch of consecutive segments, positions counted from 0, times from its
// name to the millisecond. What lies between two segments becomes a gap row:
// `missing` inside a run, `downtime` between runs. Marks live only in the
// catalogue and are not recovered.
//
// Segment files a stop left under a hidden name (one retention was
// removing, `.NAME.retired`, or one sealed but not yet renamed into place,
// `.NAME.<hex>.part`) hold audio a lost row may have named: each that reads
// whole is put back under its name first and catalogued like the rest.
//
// A file that is not a readable segment is named in the report and left
// where it is, except one named like a segment: a service refuses to start
// beside an audio file no row names, so it is moved into DIR/left-out/.
// Nothing is deleted. The new catalogue is written under a
// hidden temporary name, synced and renamed into place; the old one
// (catalogue.sqlite and its -wal, -shm, -journal) is renamed aside to
// catalogue.replaced-TIME.sqlite first. It refuses while a service holds
// the archive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace auralith {

struct RebuildReport {
  // "left out: NAME: why", one per file that is not a readable segment.
  std::vector<std::string> left_out;
  uint64_t segments = 0;
  uint64_t runs = 0;
  uint64_t gaps = 0;
  // Segments whose summary kept no facts, their rows derived.
  uint64_t derived = 0;
  // The name the old catalogue has now, when there was one.
  std::optional<std::string> set_aside;
  // Hidden segment files put back under their names: "NAME (from HIDDEN)".
  std::vector<std::string> restored;
  // Files named like segments that were left out, moved into DIR/left-out.
  std::vector<std::string> moved;
};

// The folder inside an archive where a rebuild moves the files named like
// segments that it left out.
inline constexpr const char* kLeftOutFolder = "left-out";

Result<RebuildReport> rebuild_archive_catalogue(const std::string& dir);

// Whether NAME, in an archive directory, is a catalogue's file: the
// catalogue with its -wal, -shm and -journal, or one set aside by a rebuild.
bool is_catalogue_file(const std::string& name);

}  // namespace auralith
