#pragma once
// The shutdown export: the whole ring, oldest sample first, as one WAV file,
// or as a FLAC file when the output's name ends in ".flac".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/wav_cues.h"
#include "core/result.h"
#include "core/stream_format.h"
#include "ring/recorder.h"
#include "timeline/mark_store.h"

namespace auralith {

// Writes the stored samples of `r` to `path` (raw bytes, shown with
// lossy_utf8 in messages) as a WAV file (RF64 past the 32-bit sizes),
// streaming from the ring in bounded chunks. An empty ring fails with "no audio samples were
// captured" and touches no file. A regular-file target, reached through any symbolic links, is
// written to a temporary file beside it and renamed into place, so a failed export leaves an
// existing file as it was; devices and pipes are written in place. The `marks` inside the ring
// follow the samples as cue and label chunks (see wav_cues.h).
template <RingSampleType S>
Status write_full_wav(const Recorder<S>& r, const std::string& path, const StreamFormat& format,
                      std::span<const Mark> marks = {});

// The same export as a FLAC stream, encoded chunk by chunk on its way to the
// file, so at most one chunk of encoded output is held at a time. Fails like
// write_full_wav ("failed to write FLAC file at {}"), and with
// check_flac_stream's failure for a stream FLAC cannot hold (float samples).
// The marks inside the ring become VORBIS_COMMENT fields (see flac.h).
template <RingSampleType S>
Status write_full_flac(const Recorder<S>& r, const std::string& path, const StreamFormat& format,
                       std::span<const Mark> marks = {});

// A name ending in ".flac", in any letter case, asks for FLAC.
bool is_flac_path(std::string_view path);

// The final save: write_full_flac for a FLAC path, write_full_wav otherwise.
template <RingSampleType S>
Status write_full_ring(const Recorder<S>& r, const std::string& path, const StreamFormat& format,
                       std::span<const Mark> marks = {});

// Checks before recording that the final save could write `path`, without
// touching an existing file there: a directory, a missing or unwritable
// directory, a full file system fail now with the failure the save would give
// ("failed to write WAV file at {}", or FLAC for a FLAC path, in front of the
// system's error).
Status check_wav_output(const std::string& path);

// Checks, once the stream is known and before recording, that a FLAC path can
// hold it: a float input fails here rather than after an hour of recording.
Status check_flac_output(const std::string& path, const StreamFormat& format);

// The WAV export for samples held outside a Recorder (a recovered ring
// file): `count` samples from index `start` of `ring`, wrapping at its end.
// Gives the bytes write_full_wav gives for the same samples and `cues`.
template <RingSampleType S>
Status write_ring_wav(std::span<const S> ring, uint64_t start, uint64_t count,
                      const std::string& path, const StreamFormat& format,
                      std::span<const WavCue> cues = {});

}  // namespace auralith
