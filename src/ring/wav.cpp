/*
 * Lays out WAV headers field by field and builds whole images behind them. The header depends only
 * on the format and the data byte count, so the writer lays it down twice: with a zero count at
 * construction, to reserve its place ahead of the samples, and over the same bytes in `finish`,
 * once the count is known. The format check runs before a writer exists and the whole-frame check
 * at its end; the size check serves callers that know their sample count beforehand.
 */
#include "ring/wav.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace auralith {

static_assert(std::endian::native == std::endian::little,
              "sample bytes are copied as stored; a big-endian host needs byte swaps");

namespace {

constexpr uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_tag(uint8_t* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }

constexpr size_t kPlainWavHeaderSize = 44;

uint32_t wav_bytes_per_sample(const WavFormat& f) { return (f.bits_per_sample + 7u) / 8u; }

bool wav_is_extensible(const WavFormat& f) { return f.channels > 2 || f.bits_per_sample > 16; }

// The lowest min(channels, 18) bits set.
uint32_t wav_channel_mask(uint16_t channels) {
  // The cap also keeps the shift count below 32, from where the shift would be undefined; two
  // channels give (1 << 2) - 1 = 3.
  unsigned bits = channels < 18 ? channels : 18;
  return (uint32_t{1} << bits) - 1;
}

}  // namespace

size_t wav_header_size(const WavFormat& f) {
  return wav_is_extensible(f) ? kExtensibleWavHeaderSize : kPlainWavHeaderSize;
}

void write_wav_header(const WavFormat& f, uint32_t data_bytes, uint8_t* out) {
  const bool ext = wav_is_extensible(f);
  // Offset of the data size, the header's last four bytes in either layout.
  const uint32_t data_size_pos = ext ? 64 : 40;
  const uint32_t bps = wav_bytes_per_sample(f);
  const uint32_t byte_rate = uint32_t{f.channels} * f.sample_rate * bps;
  // For 48000 Hz 16-bit stereo, 192000 / 48000 gives 4 bytes a frame; the zero test avoids
  // dividing by a zero rate.
  const uint16_t block_align =
      static_cast<uint16_t>(f.sample_rate == 0 ? 0 : byte_rate / f.sample_rate);

  put_tag(out, "RIFF");
  // The RIFF size leaves out the eight bytes up to its own end: 36 plus the data for a plain
  // header, 60 plus the data for an extensible one.
  put_u32(out + 4, data_size_pos + 4 - 8 + data_bytes);
  put_tag(out + 8, "WAVE");
  put_tag(out + 12, "fmt ");
  put_u32(out + 16, ext ? 40 : 16);
  put_u16(out + 20, ext ? 0xFFFE : 1);
  put_u16(out + 22, f.channels);
  put_u32(out + 24, f.sample_rate);
  put_u32(out + 28, byte_rate);
  put_u16(out + 32, block_align);
  put_u16(out + 34, static_cast<uint16_t>(ext ? bps * 8 : f.bits_per_sample));
  if (ext) {
    // Bytes of extension that follow: 2 for the sample's bits, 4 for the mask, 16 for the GUID.
    put_u16(out + 36, 22);
    put_u16(out + 38, f.bits_per_sample);
    put_u32(out + 40, wav_channel_mask(f.channels));
    std::memcpy(out + 44, kPcmGuid, sizeof kPcmGuid);
    // The float GUID differs from the PCM one only in this first byte.
    if (f.kind == WavSampleKind::Float) out[44] = 0x03;
  }
  put_tag(out + data_size_pos - 4, "data");
  put_u32(out + data_size_pos, data_bytes);
}

Status check_wav_format(const WavFormat& f) {
  const char* problem = nullptr;
  if (f.sample_rate == 0) {
    problem = "sample rate must be greater than zero";
  } else if (f.channels == 0) {
    problem = "channel count must be greater than zero";
  } else if (!(f.bits_per_sample == 16 && f.kind == WavSampleKind::Integer) &&
             !(f.bits_per_sample == 32 && f.kind == WavSampleKind::Float)) {
    problem = "unsupported sample width";
  }
  if (problem == nullptr) return {};
  return fail(AppError(problem).context("failed to initialize WAV writer"));
}

bool wav_image_fits(const WavFormat& f, uint64_t sample_count) {
  // For a plain header this is 36, so 2147483629 16-bit samples fit and one more makes the RIFF
  // size 4294967296. The builtins reject counts whose byte size would wrap 64 bits and look small.
  const uint64_t head = wav_header_size(f) - 8;
  uint64_t data_bytes;
  uint64_t riff;
  return !__builtin_mul_overflow(sample_count, uint64_t{wav_bytes_per_sample(f)}, &data_bytes) &&
         !__builtin_add_overflow(data_bytes, head, &riff) && riff <= kMaxRiffSize;
}

Status check_wav_image_size(const WavFormat& f, uint64_t sample_count) {
  if (!wav_image_fits(f, sample_count)) {
    return fail(AppError(
        fmt::format("WAV image of {} samples is too large: its RIFF size would exceed the "
                    "format's limit of {} bytes",
                    sample_count, kMaxRiffSize)));
  }
  return {};
}

Status check_whole_frames(const WavFormat& f, uint64_t sample_count) {
  // Zero channels fail before the modulo could divide by zero; zero samples pass.
  if (f.channels != 0 && sample_count % f.channels == 0) return {};
  return fail(
      AppError("The number of samples written is not a multiple of the number of channels."));
}

WavImageWriter::WavImageWriter(const WavFormat& f) : format_(f) {
  buffer_.resize(wav_header_size(f));
  write_wav_header(f, 0, buffer_.data());
}

Result<WavImageWriter> WavImageWriter::start(const WavFormat& f) {
  if (auto st = check_wav_format(f); !st) return fail(std::move(st).error());
  return WavImageWriter(f);
}

void WavImageWriter::append_i16(int16_t s) {
  uint8_t b[2];
  put_u16(b, static_cast<uint16_t>(s));
  buffer_.insert(buffer_.end(), b, b + 2);
  data_bytes_ += 2;
}

void WavImageWriter::append_f32(float s) {
  uint8_t b[4];
  put_u32(b, std::bit_cast<uint32_t>(s));
  buffer_.insert(buffer_.end(), b, b + 4);
  data_bytes_ += 4;
}

Result<std::vector<uint8_t>> WavImageWriter::finish() && {
  // The size fields go in first, as the frame rule is checked on the finished image.
  write_wav_header(format_, data_bytes_, buffer_.data());
  // `start` admits only 16 and 32 bits, so the divisor is 2 or 4.
  if (auto st = check_whole_frames(format_, data_bytes_ / wav_bytes_per_sample(format_)); !st) {
    return fail(std::move(st).error());
  }
  return std::move(buffer_);
}

}  // namespace auralith
