#pragma once
// The WAV container: the exact header bytes of every image the program writes
// (plain 44-byte PCM or 68-byte WAVE_FORMAT_EXTENSIBLE), the checks an image
// must pass, and a small writer that builds a whole image in memory.
//
// An image whose sizes do not fit the 32-bit RIFF fields is written as RF64
// (EBU Tech 3306) instead: "RF64" in place of "RIFF", a ds64 chunk right after
// "WAVE" with the 64-bit sizes, and 0xFFFFFFFF in the 32-bit RIFF and data
// size fields. The fmt chunk, plain or extensible, follows ds64 unchanged.
// Images that fit keep the plain RIFF bytes exactly, with no chunk reserved
// for a later upgrade: the header's form is chosen once the data size is
// known, and every writer here knows it before the first byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace auralith {

enum class WavSampleKind { Integer, Float };

struct WavFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;  // 16 (integer) or 32 (float)
  WavSampleKind kind = WavSampleKind::Integer;
};

// The RIFF size field is 32 bits wide.
inline constexpr uint64_t kMaxRiffSize = 4294967295u;

inline constexpr size_t kExtensibleWavHeaderSize = 68;
// "ds64", its size (28), the RIFF and data sizes and the frame count (64 bits
// each), and a table length of 0.
inline constexpr size_t kDs64ChunkSize = 36;
// The largest header of all: room enough for any.
inline constexpr size_t kMaxWavHeaderSize = kExtensibleWavHeaderSize + kDs64ChunkSize;

// Whether `data_bytes` of samples, and `trailer_bytes` of chunks after the
// data chunk (the marks' cue and label chunks), make a RIFF size past
// kMaxRiffSize, so the image must be RF64.
bool wav_needs_rf64(const WavFormat& f, uint64_t data_bytes, uint64_t trailer_bytes = 0);

// 44 bytes for a plain header, 68 for an extensible one (more than two
// channels or more than 16 bits per sample), plus kDs64ChunkSize for RF64.
size_t wav_header_size(const WavFormat& f, uint64_t data_bytes, uint64_t trailer_bytes = 0);

// Writes wav_header_size(f, data_bytes, trailer_bytes) bytes at `out`, with
// the size fields derived from `data_bytes` and, for the RIFF size, the
// `trailer_bytes` that follow the data chunk.
void write_wav_header(const WavFormat& f, uint64_t data_bytes, uint8_t* out,
                      uint64_t trailer_bytes = 0);

// "failed to initialize WAV writer" when the header cannot describe `f`
// (zero sample rate or channels, a width other than 16/32 bits).
Status check_wav_format(const WavFormat& f);
// Refuses an image of `sample_count` samples whose sizes would not fit even
// the 64-bit fields of RF64 (beyond any memory or file a ring can have).
Status check_wav_image_size(const WavFormat& f, uint64_t sample_count);
// "The number of samples written is not a multiple of the number of channels."
Status check_whole_frames(const WavFormat& f, uint64_t sample_count);

// Builds one image in memory: start, append samples, finish.
class WavImageWriter {
 public:
  static Result<WavImageWriter> start(const WavFormat& f);

  void append_i16(int16_t s);
  void append_f32(float s);

  // Writes the size fields, then applies the whole-frame rule.
  Result<std::vector<uint8_t>> finish() &&;

 private:
  explicit WavImageWriter(const WavFormat& f);
  WavFormat format_;
  std::vector<uint8_t> buffer_;
  uint64_t data_bytes_ = 0;
};

}  // namespace auralith
