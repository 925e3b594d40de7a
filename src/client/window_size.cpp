/*
 * Works out from a status document how many bytes a WAV or raw window must have, and whether FLAC
 * can carry the stream. Both functions accept the sample formats f32, i16 and u16 and fail on
 * others.
 */
#include "client/window_size.h"

#include <limits>

#include <fmt/format.h>

#include "codec/flac.h"
#include "codec/wav.h"

namespace auralith {

// count_samples counts single values across channels, not frames, so channels do not multiply the
// body. One second of 48000 Hz stereo i16 is 96000 samples, hence 192000 raw bytes.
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
    return fail(AppError(fmt::format("unsupported sample format `{}` in the recorder status",
                                     status.sample_format)));
  }
  uint64_t body = 0;
  if (__builtin_mul_overflow(count_samples, bytes_per_sample, &body)) {
    return std::numeric_limits<uint64_t>::max();
  }
  // The header size is asked for with the body size known, so the overflow check on the body has
  // to come first.
  const uint64_t header = format == SliceFormat::Wav ? wav_header_size(wav, body) : 0;
  uint64_t total = 0;
  if (__builtin_add_overflow(body, header, &total)) return std::numeric_limits<uint64_t>::max();
  return total;
}

Status check_flac_window(const StatusPayload& status) {
  // The initial value already covers "i16", which is why the chain below only tests that name to
  // reject others.
  SampleFormat sample_format = SampleFormat::I16;
  if (status.sample_format == "f32") {
    sample_format = SampleFormat::F32;
  } else if (status.sample_format == "u16") {
    sample_format = SampleFormat::U16;
  } else if (status.sample_format != "i16") {
    return fail(AppError(fmt::format("unsupported sample format `{}` in the recorder status",
                                     status.sample_format)));
  }
  return check_flac_stream({status.sample_rate, status.channels, sample_format});
}

}  // namespace auralith
