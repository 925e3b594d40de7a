#pragma once
// The JSON a clip leaves beside its audio file (the sidecar, same stem,
// ".json"), and the list of pending clips a run with a ring file keeps beside
// it ("<ring file>.clips") so that a kill does not lose them. Both are read
// back: the sidecars when a run starts (so the clips of earlier runs are
// listed and their ids never reused), the pending list by a restart or
// `recover`, which completes those clips from the ring.
//
// Sidecar fields: id, label, cause, start (position), samples, start_time
// (RFC 3339, or null) and start_time_ns, sample_rate, channels, file (the
// audio file's name), gaps (position, samples, cause, time), marks (id,
// position, frame from the clip's first frame, time, label) and cut_short.
// A failed clip's sidecar adds state ("failed") and reason; it names the
// file the clip would have had. A pending entry has the same fields, with
// path (the whole path) in place of file, cut_short, and no gaps or marks.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clips/clip_request.h"
#include "core/result.h"

namespace auralith {

std::string clip_sidecar_json(const ClipInfo& clip);

// A sidecar as a saved clip in `dir`; fails for text that is not one.
Result<ClipInfo> parse_clip_sidecar(std::string_view text, const std::string& dir);

// "<ring_path>.clips".
std::string pending_clips_path(const std::string& ring_path);

std::string pending_clips_json(std::span<const ClipInfo> clips);
Result<std::vector<ClipInfo>> parse_pending_clips(std::string_view text);

// Replaces the file at `path` with `text`, durably (FileReplacement).
Status write_text_file(const std::string& path, std::string_view text);

// The same, for a file only its owner may read or write (0600), as the ring
// file and its marks are.
Status write_private_text_file(const std::string& path, std::string_view text);

// The whole file at `path`; none when there is no such file.
Result<std::optional<std::string>> read_text_file(const std::string& path);

}  // namespace auralith
