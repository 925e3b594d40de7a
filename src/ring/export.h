#pragma once
// The shutdown export: the whole ring, oldest sample first, as one WAV file.

#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/stream_format.h"
#include "ring/recorder.h"

namespace auralith {

// Writes the stored samples of `r` to `path` (raw bytes, shown with
// lossy_utf8 in messages) as a WAV file (RF64 past the 32-bit sizes), streaming from the ring in bounded
// chunks. An empty ring fails with "no audio samples were captured" and
// touches no file. A regular-file target, reached through any symbolic links,
// is written to a temporary file beside it and renamed into place, so a
// failed export leaves an existing file as it was; devices and pipes are
// written in place.
template <RingSampleType S>
Status write_full_wav(const Recorder<S>& r, const std::string& path, const StreamFormat& format);

// Checks before recording that write_full_wav could write `path`, without
// touching an existing file there: a directory, a missing or unwritable
// directory, a full file system fail now with the failure the save would give
// ("failed to write WAV file at {}" in front of the system's error).
Status check_wav_output(const std::string& path);

}  // namespace auralith
