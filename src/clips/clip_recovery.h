#pragma once
// Completing the clips a killed run left pending: their list beside the ring
// file ("<ring file>.clips", see clip_document.h) names each clip's window
// and file, and the ring file holds its samples. Each clip is written from
// what the ring still holds of its window, with the marks kept beside the
// ring; a clip whose start the ring had already overwritten, or whose end
// was never captured, is written cut short and said to be. The list goes
// once every clip on it is dealt with.

#include <string>
#include <vector>

#include "core/result.h"
#include "ring/ring_file.h"

namespace auralith {

// One line per clip on the list: "clip N completed: PATH", "clip N cut short
// (S of T s held): PATH" or "clip N lost: none of it is held". Nothing when
// there is no list. `file` is mapped for recovery.
Result<std::vector<std::string>> complete_pending_clips(const RingFile& file);

// The same for the ring file at `ring_path`, opened and mapped here. Nothing
// when there is no list.
Result<std::vector<std::string>> complete_pending_clips_at(const std::string& ring_path);

}  // namespace auralith
