#include "client/window_size.h"

#include <limits>

#include <fmt/format.h>

#include "ring/wav.h"

namespace auralith {

std::string_view slice_media_type(SliceFormat format) {
  return format == SliceFormat::Wav ? "audio/wav" : "application/octet-stream";
}

Result<uint64_t> expected_window_bytes(const StatusPayload& status, uint64_t count_samples,
                                       SliceFormat format) {
  // Raw bytes keep the ring's own width; WAV images carry float as 32-bit
  // float and both 16-bit types as signed 16-bit.
  uint64_t bytes_per_sample = 0;
  WavFormat wav{.sample_rate = status.sample_rate, .channels = status.channels};
  if (status.sample_format == "f32") {
    bytes_per_sample = 4;
    wav.bits_per_sample = 32;
    wav.kind = WavSampleKind::Float;
  } else if (status.sample_format == "i16" || status.sample_format == "u16") {
    bytes_per_sample = 2;
    wav.bits_per_sample = 16;
    wav.kind = WavSampleKind::Integer;
  } else {
    return fail(AppError(
        fmt::format("unsupported sample format `{}` in the recorder status", status.sample_format)));
  }
  uint64_t body = 0;
  if (__builtin_mul_overflow(count_samples, bytes_per_sample, &body)) {
    return std::numeric_limits<uint64_t>::max();
  }
  const uint64_t header = format == SliceFormat::Wav ? wav_header_size(wav, body) : 0;
  uint64_t total = 0;
  if (__builtin_add_overflow(body, header, &total)) return std::numeric_limits<uint64_t>::max();
  return total;
}

}  // namespace auralith
