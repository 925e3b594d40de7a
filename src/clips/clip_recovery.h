#pragma once
// Completing the clips a killed run left pending: their list beside the ring
// file ("<ring file>.clips", see clip_document.h) names each clip's window
// and file, and the ring file holds its samples. Each clip is written from
// what the ring still holds of its window, with the marks kept beside the
// ring; a clip whose start the ring had already overwritten, or whose end
// was never captured, is written cut short and said to be. The list goes
// once every clip on it is dealt with.
//
// The list is read back from a file, so each path on it is checked before
// anything is written there: it must name a clip file in the clips folder.
// A clip whose file is there without its sidecar was written whole by the
// run that was killed (a stop completing it): it is adopted, its sidecar
// written from the list, rather than written again beside itself. A clip
// that cannot be written is not dropped silently: a sidecar saying it
// failed, and why, is left where it would have been, so the next run lists
// it.

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "ring/ring_file.h"

namespace auralith {

// One line per clip on the list: "clip N completed: PATH", "clip N cut short
// (S of T s held): PATH", "clip N adopted: PATH", "clip N lost: none of it
// is held" (or another reason), or "clip N refused: its file PATH is not a
// clip file in the clips folder DIR". Nothing when there is no list. `file`
// is mapped for recovery. Without `clips_dir` (a `recover`, which knows no
// clips folder) a path must still name a clip file, without "..".
Result<std::vector<std::string>> complete_pending_clips(
    const RingFile& file, const std::optional<std::string>& clips_dir);

// The same for the ring file at `ring_path`, opened and mapped here, with no
// clips folder. Nothing when there is no list.
Result<std::vector<std::string>> complete_pending_clips_at(const std::string& ring_path);

}  // namespace auralith
