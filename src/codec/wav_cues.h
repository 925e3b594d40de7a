#pragma once
// The marks of a window as WAV chunks: a `cue ` chunk with one cue point per
// mark, at its frame offset from the window's first frame, and a `LIST`
// chunk of type `adtl` with one `labl` (the mark's label) per cue point.
// Both follow the data chunk, so the header and the samples of an image are
// the same bytes with or without marks, and a reader that knows neither
// chunk skips them. An image without marks gets no chunk at all.
//
// A cue point's offset is 32 bits wide: a mark more than 2^32 - 1 frames into
// a window (a day at 48 kHz) is left out, as is every mark outside it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "timeline/mark_store.h"

namespace auralith {

struct WavCue {
  uint32_t id = 0;
  uint32_t frame = 0;  // from the window's first frame
  std::string label;

  bool operator==(const WavCue&) const = default;
};

// The cue points of `marks` in the window of `count` samples from position
// `start`, for a stream of `channels` channels; ids are the marks' own.
std::vector<WavCue> wav_cues_for(std::span<const Mark> marks, uint64_t start, uint64_t count,
                                 uint16_t channels);

// The `cue ` and `LIST`/`adtl` chunks for `cues` (empty for no cues), each
// chunk of an even length as RIFF asks.
std::vector<uint8_t> wav_cue_chunks(std::span<const WavCue> cues);

}  // namespace auralith
