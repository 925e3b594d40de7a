#pragma once
// The names of clip files: "YYYYMMDDTHHMMSSZ-LABEL.EXT" in the clips folder,
// the time being the clip's first sample in UTC. A label may hold anything a
// client sends ("../../x", control characters, ten kilobytes), so only a safe
// form of it reaches the file system: ASCII letters, digits, '-' and '_', at
// most kMaxClipNameLabel bytes. A clip never replaces a file: a name that is
// taken gets "-2", "-3", ... before its extension.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/wall_time.h"

namespace auralith {

inline constexpr size_t kMaxClipNameLabel = 64;

// `label` reduced to safe characters: every other byte run becomes one '_',
// and no '_' or '-' is left at either end; "clip" when nothing is left.
std::string safe_clip_label(std::string_view label);

// "YYYYMMDDTHHMMSSZ-<safe label>".
std::string clip_stem(UnixNanos time, std::string_view label);

// The stem "<dir>/<stem>" or the first "<dir>/<stem>-N" for which neither
// "<...>.<ext>" nor "<...>.json" exists and `taken` says no. Fails after a
// thousand tries.
Result<std::string> unused_clip_base(const std::string& dir, const std::string& stem,
                                     std::string_view ext,
                                     const std::function<bool(const std::string&)>& taken);

// The clips folder when none is given: $XDG_DATA_HOME/auralith/clips, else
// $HOME/.local/share/auralith/clips; none without either.
std::optional<std::string> default_clips_dir();

// Checks at start that clips can be written to `dir`, writing nothing: an
// existing folder must be writable, and for a missing one the nearest folder
// that exists above it. Fails with "the clips folder {dir} cannot be used: …".
Status check_clips_dir(const std::string& dir);

// Whether `path` names a clip file ("NAME.flac" or "NAME.wav") directly in
// `dir`, both read lexically from the working directory: a pending clip's
// path read back from a file must pass before anything is written there.
bool clip_path_inside(const std::string& path, const std::string& dir);

// Creates `dir` and its missing parents (0700), as the first clip does.
// Fails like check_clips_dir.
Status make_clips_dir(const std::string& dir);

}  // namespace auralith
