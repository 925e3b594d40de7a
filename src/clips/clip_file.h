#pragma once
// The audio file of a clip: FLAC for 16-bit streams of at most 8 channels,
// WAV otherwise (RF64 once it outgrows the 32-bit sizes), with the marks
// inside as FLAC VORBIS_COMMENT fields or WAV cue and label chunks, written
// through FileReplacement so a failure leaves nothing half-written under the
// clip's name.
//
// A clip's samples are gathered before the file is written, since both
// containers want the marks, and WAV its length, ahead of or right after
// the samples, and a pending clip learns both only at its end: a ClipSpool
// holds them meanwhile in an unnamed file in the clips folder, which the
// kernel takes back however the process ends.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "clips/clip_request.h"
#include "codec/sample_traits.h"
#include "core/result.h"
#include "core/stream_format.h"

namespace auralith {

// Whether clips of `format` are FLAC files (else WAV).
bool clip_is_flac(const StreamFormat& format);
// "flac" or "wav".
std::string_view clip_extension(const StreamFormat& format);

// An unnamed file of raw samples in a folder. Move-only; closed by its owner.
class ClipSpool {
 public:
  // Fails with "failed to open a clip's spool file in {dir}: …".
  static Result<ClipSpool> open(const std::string& dir);
  ClipSpool() = default;
  ~ClipSpool();
  ClipSpool(ClipSpool&& other) noexcept;
  ClipSpool& operator=(ClipSpool&& other) noexcept;
  ClipSpool(const ClipSpool&) = delete;
  ClipSpool& operator=(const ClipSpool&) = delete;

  Status append(std::span<const uint8_t> bytes);
  // Fills `out` from byte `offset`.
  Status read(uint64_t offset, std::span<uint8_t> out) const;
  uint64_t bytes() const { return bytes_; }

 private:
  int fd_ = -1;
  uint64_t bytes_ = 0;
};

// Fills `out` with the clip's samples from sample `offset` of the clip on.
template <RingSampleType S>
using ClipSamples = std::function<Status(uint64_t offset, std::span<S> out)>;

// Writes `clip.samples` samples from `samples` to clip.path with clip.marks
// inside. Fails with "failed to write the clip file {path}: …".
template <RingSampleType S>
Status write_clip_audio(const ClipInfo& clip, const StreamFormat& format,
                        const ClipSamples<S>& samples);

#define AURALITH_DECLARE_CLIP_FILE_(S)                                             \
  extern template Status write_clip_audio<S>(const ClipInfo&, const StreamFormat&, \
                                             const ClipSamples<S>&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_CLIP_FILE_)
#undef AURALITH_DECLARE_CLIP_FILE_

}  // namespace auralith
