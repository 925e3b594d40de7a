/*
 * Lays out WAV and RF64 headers byte by byte and builds whole images in memory. One test,
 * wav_needs_rf64, picks the header form for the size calculation, the header writer and the image
 * writer, so they agree on where the samples begin only when given the same format and byte
 * counts. The image writer checks its format at the start, reserves a header for an empty image,
 * gathers sample bytes behind it while counting them, and rewrites the header in finish once the
 * count is known.
 */
#include "codec/wav.h"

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

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The array reference admits only four-character literals; their terminating NUL is not copied.
void put_tag(uint8_t* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }

constexpr size_t kPlainWavHeaderSize = 44;

uint32_t wav_bytes_per_sample(const WavFormat& f) { return (f.bits_per_sample + 7u) / 8u; }

bool wav_is_extensible(const WavFormat& f) { return f.channels > 2 || f.bits_per_sample > 16; }

// The lowest min(channels, 18) bits set.
uint32_t wav_channel_mask(uint16_t channels) {
  unsigned bits = channels < 18 ? channels : 18;
  return (uint32_t{1} << bits) - 1;
}

}  // namespace

// The RIFF size leaves out its own first 8 bytes, so a plain header takes 36 bytes of the 32-bit
// range and the body may reach 4294967295 - 36 = 4294967259 bytes. A body that overflows 64 bits
// counts as too large for RIFF.
bool wav_needs_rf64(const WavFormat& f, uint64_t data_bytes, uint64_t trailer_bytes) {
  const size_t riff_header = wav_is_extensible(f) ? kExtensibleWavHeaderSize : kPlainWavHeaderSize;
  uint64_t body = 0;
  if (__builtin_add_overflow(data_bytes, trailer_bytes, &body)) return true;
  return body > kMaxRiffSize - (riff_header - 8);
}

size_t wav_header_size(const WavFormat& f, uint64_t data_bytes, uint64_t trailer_bytes) {
  const size_t riff_header = wav_is_extensible(f) ? kExtensibleWavHeaderSize : kPlainWavHeaderSize;
  return wav_needs_rf64(f, data_bytes, trailer_bytes) ? riff_header + kDs64ChunkSize : riff_header;
}

void write_wav_header(const WavFormat& f, uint64_t data_bytes, uint8_t* out,
                      uint64_t trailer_bytes) {
  const bool ext = wav_is_extensible(f);
  const bool rf64 = wav_needs_rf64(f, data_bytes, trailer_bytes);
  const uint32_t bps = wav_bytes_per_sample(f);
  const uint32_t byte_rate = uint32_t{f.channels} * f.sample_rate * bps;
  // Bytes per frame: 16-bit stereo at 48000 Hz gives 192000 / 48000 = 4. A zero rate must not
  // reach the division.
  const uint16_t block_align =
      static_cast<uint16_t>(f.sample_rate == 0 ? 0 : byte_rate / f.sample_rate);
  const uint64_t riff_size =
      wav_header_size(f, data_bytes, trailer_bytes) - 8 + data_bytes + trailer_bytes;

  put_tag(out, rf64 ? "RF64" : "RIFF");
  put_u32(out + 4, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(riff_size));
  put_tag(out + 8, "WAVE");
  uint8_t* p = out + 12;
  if (rf64) {
    const uint64_t frame_bytes = uint64_t{bps} * f.channels;
    put_tag(p, "ds64");
    put_u32(p + 4, kDs64ChunkSize - 8);
    put_u64(p + 8, riff_size);
    put_u64(p + 16, data_bytes);
    put_u64(p + 24, frame_bytes == 0 ? 0 : data_bytes / frame_bytes);
    put_u32(p + 32, 0);  // no table of other chunk sizes
    p += kDs64ChunkSize;
  }
  put_tag(p, "fmt ");
  put_u32(p + 4, ext ? 40 : 16);
  put_u16(p + 8, ext ? 0xFFFE : 1);
  put_u16(p + 10, f.channels);
  put_u32(p + 12, f.sample_rate);
  put_u32(p + 16, byte_rate);
  put_u16(p + 20, block_align);
  // An extensible header gives the container width here, rounded up to whole bytes, and the
  // format's own width in the extension below.
  put_u16(p + 22, static_cast<uint16_t>(ext ? bps * 8 : f.bits_per_sample));
  p += 24;
  if (ext) {
    put_u16(p, 22);
    put_u16(p + 2, f.bits_per_sample);
    put_u32(p + 4, wav_channel_mask(f.channels));
    std::memcpy(p + 8, kPcmGuid, sizeof kPcmGuid);
    // Float differs from integer only in the first byte of the identifier, so one table serves
    // both.
    if (f.kind == WavSampleKind::Float) p[8] = 0x03;
    p += 24;
  }
  // This tag lands at 12 + 24 = 36, or at 60 with the extension, so its 8 bytes end at 44 or 68,
  // the sizes wav_header_size reports; ds64 adds 36 to either.
  put_tag(p, "data");
  put_u32(p + 4, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(data_bytes));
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

// Counts the largest header whatever the format needs, so passing here means that data plus header
// cannot wrap.
Status check_wav_image_size(const WavFormat& f, uint64_t sample_count) {
  uint64_t data_bytes;
  uint64_t file_bytes;
  if (__builtin_mul_overflow(sample_count, uint64_t{wav_bytes_per_sample(f)}, &data_bytes) ||
      __builtin_add_overflow(data_bytes, uint64_t{kMaxWavHeaderSize}, &file_bytes)) {
    return fail(AppError(fmt::format(
        "WAV image of {} samples is too large: its size does not fit in 64 bits", sample_count)));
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
  buffer_.resize(wav_header_size(f, 0));
  write_wav_header(f, 0, buffer_.data());
}

Result<WavImageWriter> WavImageWriter::start(const WavFormat& f) {
  if (auto st = check_wav_format(f); !st) return fail(std::move(st).error());
  return WavImageWriter(f);
}

// The caller picks the append that matches the format: finish divides the byte count by the
// format's sample width, not by what was appended.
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
  if (wav_needs_rf64(format_, data_bytes_)) {
    // The constructor left room for a RIFF header only. Opening 36 bytes after "WAVE" moves the
    // samples back; without it the longer header would overwrite the first of them.
    buffer_.insert(buffer_.begin() + 12, kDs64ChunkSize, uint8_t{0});
  }
  write_wav_header(format_, data_bytes_, buffer_.data());
  if (auto st = check_whole_frames(format_, data_bytes_ / wav_bytes_per_sample(format_)); !st) {
    return fail(std::move(st).error());
  }
  return std::move(buffer_);
}

}  // namespace auralith
