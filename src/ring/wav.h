#pragma once
// The WAV container: the exact header bytes of every image the program writes
// (plain 44-byte PCM or 68-byte WAVE_FORMAT_EXTENSIBLE), the checks an image
// must pass, and a small writer that builds a whole image in memory.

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

// The larger of the two header sizes: room enough for either.
inline constexpr size_t kExtensibleWavHeaderSize = 68;

// 44 bytes for a plain header, 68 for an extensible one (more than two
// channels or more than 16 bits per sample).
size_t wav_header_size(const WavFormat& f);

// Writes wav_header_size(f) bytes at `out`, with the size fields derived from
// `data_bytes` (the RIFF size wraps modulo 2^32 like the field itself).
void write_wav_header(const WavFormat& f, uint32_t data_bytes, uint8_t* out);

// "failed to initialize WAV writer" when the header cannot describe `f`
// (zero sample rate or channels, a width other than 16/32 bits).
Status check_wav_format(const WavFormat& f);
// Whether the RIFF size of an image of `sample_count` samples fits its 32-bit
// field.
bool wav_image_fits(const WavFormat& f, uint64_t sample_count);
// The same rule as a failure naming the image and the limit.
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
  uint32_t data_bytes_ = 0;  // wraps like the field it fills
};

}  // namespace auralith
