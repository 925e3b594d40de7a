#pragma once
// FLAC output of 16-bit rings, for GET /read and for a final save to a .flac
// path. FLAC stores integers only: i16 goes in as it is and u16 with its top
// bit flipped, the same signed samples its WAV image carries; float samples
// have no lossless FLAC form and are refused rather than rounded.
//
// The encoder hands its output to a sink in pieces of at most kFlacOutChunk
// bytes (or the caller's own piece size), so a caller never needs the whole
// encoded stream in one place. No
// seeking back: the stream header is written first with the exact sample
// count (every caller knows it), and its MD5 field stays zero, which FLAC
// defines as "not computed".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/sample_traits.h"
#include "core/result.h"
#include "core/stream_format.h"
#include "timeline/mark_store.h"

namespace auralith {

// The compression level of every stream we write, measured by
// bench/flac_bench (40 s of 48 kHz stereo speech, speeds per CPU second):
// level 1 encodes at about 900 times real time, as fast as level 0, and its
// adaptive mid-side stereo halves a microphone that sends one signal on two
// channels (26 % of the WAV bytes where level 0 and level 3 keep 50 %). The
// linear prediction of higher levels gains 1 to 5 points of the WAV size on
// speech (levels 1/3/5/8 with a -70 dBFS noise floor: 51/50/49/48 %; with a
// -90 dB floor: 43/40/38/37 %) for 1.3, 2.5 and 5.5 times the time. The final
// save runs while the user waits for the program to end and a /read while a
// client waits, so level 1: nearly all of the size gain for none of the time.
inline constexpr unsigned kFlacCompressionLevel = 1;

// Bytes handed to the sink at a time.
inline constexpr size_t kFlacOutChunk = 1 << 20;

// Bytes an encoder whose sink gets `out_chunk`-byte pieces holds while it
// lives: its output piece, its widened samples and libFLAC's own state
// (about 215 KiB at level 1 with 8 channels, 670 KiB at level 8; the
// allowance covers every level).
size_t flac_encoder_memory(size_t out_chunk);

// Why FLAC cannot carry a stream of `format`, or success. Float samples:
// "FLAC has no lossless form for float samples".
Status check_flac_stream(const StreamFormat& format);

// Takes each piece of encoded output; a failure stops the encoding and is
// returned by the append or finish call that caused it.
using FlacSink = std::function<Status(std::span<const uint8_t>)>;

class FlacEncoder {
 public:
  // `total_samples` interleaved samples (whole frames) will be appended. The
  // sink gets pieces of `out_chunk` bytes, and a shorter last one.
  // `tags` ("NAME=value") go into a VORBIS_COMMENT block after the
  // STREAMINFO; with none there is no such block.
  static Result<std::unique_ptr<FlacEncoder>> start(const StreamFormat& format,
                                                    uint64_t total_samples, FlacSink sink,
                                                    size_t out_chunk = kFlacOutChunk,
                                                    std::span<const std::string> tags = {});
  ~FlacEncoder();
  FlacEncoder(const FlacEncoder&) = delete;
  FlacEncoder& operator=(const FlacEncoder&) = delete;

  // Interleaved samples of the stream's type, any length (frames may span calls).
  template <RingSampleType S>
  Status append(std::span<const S> samples);
  // Hands the output encoded so far to the sink now rather than once a
  // whole piece has gathered (a live stream's client waits for it).
  Status flush();
  // Flushes the last frame and the rest of the output to the sink.
  Status finish();

 private:
  struct Impl;
  explicit FlacEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The marks of the window of `count` samples from position `start` as
// VORBIS_COMMENT fields, which `metaflac --list` shows:
// "CUE<id>=<frame offset from the window's first frame> <label>".
std::vector<std::string> flac_mark_tags(std::span<const Mark> marks, uint64_t start, uint64_t count,
                                        uint16_t channels);

// A whole window encoded into one byte list (small windows and tests).
template <RingSampleType S>
Result<std::vector<uint8_t>> write_flac_bytes(const StreamFormat& format,
                                              std::span<const S> samples);

}  // namespace auralith
