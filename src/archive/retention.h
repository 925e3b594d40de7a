#pragma once
// Retention: which archived segments go, oldest first, when a rule bites.
// Three rules, any of which may be set: an age (a segment whose last sample
// is older goes), a total size of the segments, and a share of the file
// system that must stay free. A segment that holds a pinned moment stays
// whatever the rules say, until the pin itself has aged out
// (`keep_marked`), and the segments after it are judged as if it were not
// there.
//
// Pins come from the catalogue's marks, and from any further sources the run
// hands in (PinSource): a source names spans of wall-clock time, so a
// feature that keeps its own stretches of audio (a saved clip) pins them
// without retention knowing what they are.
//
// Each removal renames the file to a hidden retired name, removes its row
// (durably), then deletes the retired file: a stop between any two steps
// leaves a state the next start tells apart, never a row without its file
// nor a visible file without its row. A segment removed after a pinned one
// of its run leaves a gap row of cause `removed`, so the run's positions
// stay accounted for.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "core/result.h"
#include "core/wall_time.h"

namespace auralith {

// Every member has an initialiser, so designated initialisers may name only
// the rules they set.
struct RetentionRules {
  std::optional<int64_t> keep_ns{};          // --archive-keep
  std::optional<uint64_t> max_bytes{};       // --archive-max-size
  std::optional<double> min_free_percent{};  // --archive-min-free
  std::optional<int64_t> keep_marked_ns{};   // --archive-keep-marked; none: pins hold for good

  bool any() const { return keep_ns || max_bytes || min_free_percent; }
};

// A stretch of wall-clock time [start, end] that must stay archived.
struct PinnedSpan {
  UnixNanos start = 0;
  UnixNanos end = 0;
};

// Names the spans a feature pins; asked once per retention pass.
using PinSource = std::function<std::vector<PinnedSpan>()>;

// ".NAME.retired": segment NAME on its way out.
std::string retired_segment_name(const std::string& file);

// The share of the file system holding `dir` that is free to unprivileged
// users, in percent; the seam the tests and the disk-full handling share.
using FreeSpaceProbe = std::function<Result<double>(const std::string& dir)>;
Result<double> free_space_percent(const std::string& dir);

struct RetentionOutcome {
  uint64_t removed = 0;
  uint64_t bytes = 0;
  // Files that could not be deleted after their rows were removed.
  std::vector<std::string> failures;
};

// Removes what the rules say must go from the archive in `dir`, as of `now`.
Result<RetentionOutcome> apply_retention(Catalogue& catalogue, const std::string& dir,
                                         const RetentionRules& rules, UnixNanos now,
                                         std::span<const PinSource> pins,
                                         const FreeSpaceProbe& free_space = free_space_percent);

}  // namespace auralith
