/*
 * Checks the raw and WAV writers against literal bytes, sizes and error texts. The small images
 * come from write_wav_bytes, whose result is asserted to be ok before its bytes are read; the
 * samples then start past a 44-byte header for mono and stereo integers, or a 68-byte one for
 * float and wider integer layouts. Images around and past 4 GiB are never built, because
 * write_wav_header and the size helpers need just a format and a length. The last test ties
 * encode_wav_into to write_wav_bytes, so both have to convert samples alike.
 */
#include "codec/encode.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "codec/wav.h"
#include "support/little_endian.h"

namespace auralith {
namespace {

using Bytes = std::vector<uint8_t>;

// Data-chunk samples of an image, read back as T.
template <class T>
std::vector<T> data_samples(const Bytes& image, size_t header) {
  // The image must be at least `header` bytes long, since the unsigned subtraction would otherwise
  // wrap to a huge size. Callers therefore check the size or ok() first. The division drops a
  // trailing partial sample.
  std::vector<T> out((image.size() - header) / sizeof(T));
  // Copying rather than casting the pointer avoids reading T through a misaligned byte address.
  // The values come out right on a little-endian host, which matches the stored order.
  std::memcpy(out.data(), image.data() + header, out.size() * sizeof(T));
  return out;
}

using testing::u16_at;
using testing::u32_at;

TEST(RawBytesTest, SamplesAsStoredLittleEndian) {
  // 1.5f has the bits 0x3FC00000, so the bytes run 00 00 C0 3F from the lowest up.
  EXPECT_EQ(write_raw_bytes<float>(std::vector<float>{1.5f, -0.5f}),
            (Bytes{0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xBF}));
  EXPECT_EQ(write_raw_bytes<int16_t>(std::vector<int16_t>{1, -2}), (Bytes{0x01, 0x00, 0xFE, 0xFF}));
  // Raw output keeps unsigned values as they are: 32768 is 0x8000, stored as 00 80, while the WAV
  // writer turns the same sample into 0.
  EXPECT_EQ(write_raw_bytes<uint16_t>(std::vector<uint16_t>{0, 32768, 65535}),
            (Bytes{0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF}));
  EXPECT_TRUE(write_raw_bytes<float>(std::vector<float>{}).empty());
  // NaN and infinity pass untouched, bit for bit.
  const float odd[] = {std::numeric_limits<float>::infinity(), std::bit_cast<float>(0x7FC01234u)};
  // The comparison is on bytes because a NaN never equals itself as a float. The payload 0x1234
  // shows up as 34 12, so a writer that replaced it with a default NaN would fail.
  EXPECT_EQ(write_raw_bytes<float>(odd), (Bytes{0x00, 0x00, 0x80, 0x7F, 0x34, 0x12, 0xC0, 0x7F}));
}

// WAV stores 16-bit samples as signed, so 32768 is subtracted from each: 0 becomes -32768, 1
// becomes -32767 and 65535 becomes 32767. Midscale 32768 lands on 0, which is silence on both
// scales.
TEST(WavBytesTest, U16IsShiftedToSigned) {
  auto image = write_wav_bytes<uint16_t>(48000, 1, std::vector<uint16_t>{0, 32768, 65535, 1});
  ASSERT_TRUE(image.ok());
  ASSERT_EQ(image->size(), 44u + 8u);
  EXPECT_EQ(data_samples<int16_t>(*image, 44), (std::vector<int16_t>{-32768, 0, 32767, -32767}));
}

// Out-of-range values, infinity included, go to the nearest of -1 and 1, while 1.0 and 0.25 stay
// exact. NaN needs its own isnan check, as EXPECT_EQ on it would fail even when it is kept.
TEST(WavBytesTest, F32IsClampedButNaNPasses) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto image =
      write_wav_bytes<float>(44100, 1, std::vector<float>{1.5f, -2.0f, 0.25f, nan, -inf, 1.0f});
  ASSERT_TRUE(image.ok());
  auto got = data_samples<float>(*image, 68);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], 1.0f);
  EXPECT_EQ(got[1], -1.0f);
  EXPECT_EQ(got[2], 0.25f);
  EXPECT_TRUE(std::isnan(got[3]));
  EXPECT_EQ(got[4], -1.0f);
  EXPECT_EQ(got[5], 1.0f);
}

TEST(WavBytesTest, I16HeaderBytes) {
  auto image = write_wav_bytes<int16_t>(48000, 2, std::vector<int16_t>{1, -1, 2, -2});
  ASSERT_TRUE(image.ok());
  // The sizes follow from two stereo frames: 8 data bytes, a RIFF size of 0x2C = 44 (the 52-byte
  // image less the 8 bytes of tag and size), and a byte rate of 0x2EE00 = 48000 * 4 = 192000.
  const Bytes header{0x52, 0x49, 0x46, 0x46, 0x2C, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56,
                     0x45, 0x66, 0x6D, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                     0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0xEE, 0x02, 0x00, 0x04,
                     0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x08, 0x00, 0x00, 0x00};
  ASSERT_EQ(image->size(), 52u);
  EXPECT_EQ(Bytes(image->begin(), image->begin() + 44), header);
  EXPECT_EQ(data_samples<int16_t>(*image, 44), (std::vector<int16_t>{1, -1, 2, -2}));
}

TEST(WavBytesTest, F32HeaderBytes) {
  auto image = write_wav_bytes<float>(44100, 1, std::vector<float>{0.0f, 0.5f, -0.5f});
  ASSERT_TRUE(image.ok());
  // Even mono float takes the extensible form: tag 0xFFFE and a 40-byte fmt chunk (0x28). Three
  // samples give 12 data bytes and a RIFF size of 0x48 = 72, and the byte rate is 0x2B110 = 44100
  // * 4 = 176400.
  const Bytes header{0x52, 0x49, 0x46, 0x46, 0x48, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45,
                     0x66, 0x6D, 0x74, 0x20, 0x28, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0x01, 0x00,
                     0x44, 0xAC, 0x00, 0x00, 0x10, 0xB1, 0x02, 0x00, 0x04, 0x00, 0x20, 0x00,
                     0x16, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
                     0x64, 0x61, 0x74, 0x61, 0x0C, 0x00, 0x00, 0x00};
  ASSERT_EQ(image->size(), 80u);
  EXPECT_EQ(Bytes(image->begin(), image->begin() + 68), header);
}

// The fields that vary with the layout, for every header choice.
TEST(WavBytesTest, HeaderLayoutPerTypeAndChannelCount) {
  struct Case {
    bool is_float;
    uint16_t channels;
    size_t header;
    uint16_t tag;
    uint16_t block_align;
    uint32_t mask;  // extensible only
  };
  // Integer audio switches to the extensible header above two channels; float uses it at any count
  // here. The mask sets one bit per channel up to 18: 4 channels give 0xF, and 20 channels still
  // give 0x3FFFF, leaving two without a speaker position.
  const Case cases[] = {
      {false, 1, 44, 1, 2, 0},
      {false, 2, 44, 1, 4, 0},
      {false, 4, 68, 0xFFFE, 8, 0xF},
      {false, 20, 68, 0xFFFE, 40, 0x3FFFF},
      {true, 2, 68, 0xFFFE, 8, 0x3},
      {true, 3, 68, 0xFFFE, 12, 0x7},
      {true, 18, 68, 0xFFFE, 72, 0x3FFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.is_float ? "f32 " : "i16 ") << c.channels << "ch");
    // Two whole frames, so the sample count divides by the channel count and the writer accepts
    // it.
    const size_t n = 2u * c.channels;
    auto image = c.is_float ? write_wav_bytes<float>(48000, c.channels, std::vector<float>(n))
                            : write_wav_bytes<int16_t>(48000, c.channels, std::vector<int16_t>(n));
    ASSERT_TRUE(image.ok());
    const uint32_t data = static_cast<uint32_t>(n * (c.is_float ? 4 : 2));
    ASSERT_EQ(image->size(), c.header + data);
    // The RIFF size leaves out its own tag and size field, 8 bytes: four 16-bit channels give 68 -
    // 8 + 16 = 76.
    EXPECT_EQ(u32_at(*image, 4), c.header - 8 + data);
    EXPECT_EQ(u16_at(*image, 20), c.tag);
    EXPECT_EQ(u16_at(*image, 22), c.channels);
    EXPECT_EQ(u32_at(*image, 28), 48000u * c.block_align);
    EXPECT_EQ(u16_at(*image, 32), c.block_align);
    // The data size is the last field of either header, at offset 40 or 64.
    EXPECT_EQ(u32_at(*image, c.header - 4), data);
    // These offsets lie in the fmt extension, apart from the bit depth at 34. In a 44-byte header,
    // offset 38 would already be inside the data tag. Byte 44 opens the subformat GUID and tells
    // float (3) from integer (1).
    if (c.header == 68) {
      EXPECT_EQ(u16_at(*image, 34), c.is_float ? 32 : 16);
      EXPECT_EQ(u16_at(*image, 38), c.is_float ? 32 : 16);
      EXPECT_EQ(u32_at(*image, 40), c.mask);
      EXPECT_EQ((*image)[44], c.is_float ? 0x03 : 0x01);
    }
  }
}

TEST(WavBytesTest, EmptyImageIsTheHeaderAlone) {
  auto plain = write_wav_bytes<int16_t>(8000, 1, std::vector<int16_t>{});
  auto ext = write_wav_bytes<float>(8000, 1, std::vector<float>{});
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(ext.ok());
  ASSERT_EQ(plain->size(), 44u);
  ASSERT_EQ(ext->size(), 68u);
  // With no samples the RIFF size is the header less 8: 36 for the plain form and 60 for the
  // extensible one.
  EXPECT_EQ(u32_at(*plain, 4), 36u);
  EXPECT_EQ(u32_at(*plain, 40), 0u);
  EXPECT_EQ(u32_at(*ext, 4), 60u);
  EXPECT_EQ(u32_at(*ext, 64), 0u);
}

// Each list leaves a frame incomplete: 3 and 5 samples over 2 channels, 4 over 3. The raw writer
// takes no channel count, so it has no frame to complete and writes the odd lengths whole.
TEST(WavBytesTest, PartialFrameFailsForWavOnly) {
  const char* msg = "The number of samples written is not a multiple of the number of channels.";
  auto i16 = write_wav_bytes<int16_t>(48000, 2, std::vector<int16_t>{1, 2, 3});
  auto u16 = write_wav_bytes<uint16_t>(48000, 2, std::vector<uint16_t>{1, 2, 3, 4, 5});
  auto f32 = write_wav_bytes<float>(48000, 3, std::vector<float>{1, 2, 3, 4});
  for (const auto* r : {&i16, &u16, &f32}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message(), msg);
  }
  EXPECT_EQ(write_raw_bytes<int16_t>(std::vector<int16_t>{1, 2, 3}).size(), 6u);
  EXPECT_EQ(write_raw_bytes<float>(std::vector<float>{1, 2, 3}).size(), 12u);
}

TEST(WavBytesTest, WriterRefusesAFormatItCannotDescribe) {
  for (auto r : {write_wav_bytes<int16_t>(0, 1, std::vector<int16_t>{1}),
                 write_wav_bytes<float>(48000, 0, std::vector<float>{1})}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to initialize WAV writer");
    // The fixed message is the outer layer, and exactly one underlying cause must travel with it.
    EXPECT_EQ(r.error().causes().size(), 1u);
  }
}

// "52 49 ..." to bytes.
Bytes hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Headers just below and just past the 32-bit limit, and of an hour of
// 192 kHz 8-channel float: past it, RF64 with ds64 ahead of the same fmt
// chunk (plain or extensible), both 32-bit sizes 0xFFFFFFFF.
TEST(WavSizeTest, HeaderBytesAroundTheRiffLimit) {
  struct Case {
    const char* name;
    WavFormat format;
    uint64_t data_bytes;
    const char* header;
  };
  const WavFormat i16_stereo{48000, 2, 16, WavSampleKind::Integer};
  const WavFormat i16_quad{48000, 4, 16, WavSampleKind::Integer};
  // A plain header adds 36 to the data length for the RIFF size. 4294967256 + 36 = 0xFFFFFFFC
  // still fits, but one more 4-byte frame reaches 2^32 and forces RF64. The extensible form adds
  // 60, so its limit comes earlier. In ds64 the first RF64 case holds a RIFF size of 4294967260 +
  // 72 = 0x100000024, the data size, and a frame count of 4294967260 / 4 = 0x3FFFFFF7.
  const Case cases[] = {
      {"plain, largest RIFF", i16_stereo, 4294967256,
       "52 49 46 46 FC FF FF FF 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 02 00 80 BB 00 00 00 EE "
       "02 00 04 00 10 00 64 61 74 61 D8 FF FF FF"},
      {"plain, first RF64", i16_stereo, 4294967260,
       "52 46 36 34 FF FF FF FF 57 41 56 45 64 73 36 34 1C 00 00 00 24 00 00 00 01 00 00 00 DC FF "
       "FF FF 00 00 00 00 F7 FF FF 3F 00 00 00 00 00 00 00 00 66 6D 74 20 10 00 00 00 01 00 02 00 "
       "80 BB 00 00 00 EE 02 00 04 00 10 00 64 61 74 61 FF FF FF FF"},
      {"extensible, largest RIFF", i16_quad, 4294967232,
       "52 49 46 46 FC FF FF FF 57 41 56 45 66 6D 74 20 28 00 00 00 FE FF 04 00 80 BB 00 00 00 DC "
       "05 00 08 00 10 00 16 00 10 00 0F 00 00 00 01 00 00 00 00 00 10 00 80 00 00 AA 00 38 9B 71 "
       "64 61 74 61 C0 FF FF FF"},
      {"extensible, first RF64", i16_quad, 4294967240,
       "52 46 36 34 FF FF FF FF 57 41 56 45 64 73 36 34 1C 00 00 00 28 00 00 00 01 00 00 00 C8 FF "
       "FF FF 00 00 00 00 F9 FF FF 1F 00 00 00 00 00 00 00 00 66 6D 74 20 28 00 00 00 FE FF 04 00 "
       "80 BB 00 00 00 DC 05 00 08 00 10 00 16 00 10 00 0F 00 00 00 01 00 00 00 00 00 10 00 80 00 "
       "00 AA 00 38 9B 71 64 61 74 61 FF FF FF FF"},
      {"float mono, first RF64",
       {44100, 1, 32, WavSampleKind::Float},
       4294967236,
       "52 46 36 34 FF FF FF FF 57 41 56 45 64 73 36 34 1C 00 00 00 24 00 00 00 01 00 00 00 C4 FF "
       "FF FF 00 00 00 00 F1 FF FF 3F 00 00 00 00 00 00 00 00 66 6D 74 20 28 00 00 00 FE FF 01 00 "
       "44 AC 00 00 10 B1 02 00 04 00 20 00 16 00 20 00 01 00 00 00 03 00 00 00 00 00 10 00 80 00 "
       "00 AA 00 38 9B 71 64 61 74 61 FF FF FF FF"},
      {"an hour of 192 kHz 8-channel float",
       {192000, 8, 32, WavSampleKind::Float},
       3600ull * 192000 * 8 * 4,
       "52 46 36 34 FF FF FF FF 57 41 56 45 64 73 36 34 1C 00 00 00 60 00 5C 26 05 00 00 00 00 00 "
       "5C 26 05 00 00 00 00 E0 32 29 00 00 00 00 00 00 00 00 66 6D 74 20 28 00 00 00 FE FF 08 00 "
       "00 EE 02 00 00 C0 5D 00 20 00 20 00 16 00 20 00 FF 00 00 00 03 00 00 00 00 00 10 00 80 00 "
       "00 AA 00 38 9B 71 64 61 74 61 FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = hex(c.header);
    ASSERT_EQ(wav_header_size(c.format, c.data_bytes), want.size());
    // The 0xEE fill exposes bytes the writer skips: a reserved zero left unwritten would differ
    // from the expected header.
    Bytes got(kMaxWavHeaderSize, 0xEE);
    write_wav_header(c.format, c.data_bytes, got.data());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<ptrdiff_t>(want.size())), want);
    EXPECT_EQ(wav_needs_rf64(c.format, c.data_bytes),
              std::string(want.begin(), want.begin() + 4) == "RF64");
  }
}

TEST(WavSizeTest, OnlySizesPast64BitsAreRefused) {
  const WavFormat f32_mono{48000, 1, 32, WavSampleKind::Float};
  // The second argument counts samples, not bytes. This one is (4294967235 / 4) + 1 = 1073741809
  // samples, or 4294967236 bytes, the first mono float length that needs RF64.
  EXPECT_TRUE(check_wav_image_size(f32_mono, (4294967295u - 60) / 4 + 1).ok());
  EXPECT_TRUE(check_wav_image_size(f32_mono, 3600ull * 192000 * 8).ok());
  // The largest count whose bytes plus the largest header still fit in 64 bits.
  EXPECT_TRUE(check_wav_image_size(f32_mono, (~0ull - kMaxWavHeaderSize) / 4).ok());
  // This is 2^62 samples, whose byte length is 2^64. A plain multiplication by 4 would wrap to 0
  // and look tiny, so the check has to catch the overflow itself.
  auto too_big = check_wav_image_size(f32_mono, ~0ull / 4 + 1);
  ASSERT_FALSE(too_big.ok());
  EXPECT_NE(too_big.error().message().find("too large"), std::string::npos);
}

TEST(WavSizeTest, BulkEncodersMatchTheListEncoders) {
  // encode_wav_into feeds the window and export paths; it must give the
  // same data chunk as the per-sample writer, across vector tails.
  std::vector<float> f;
  std::vector<uint16_t> u;
  // 37 is odd, so a vector loop leaves a remainder. The floats run from -2.25 to 2.25 and pass
  // both clamp limits; the unsigned values reach 36 * 1771 = 63756, on both sides of the midpoint
  // and without wrapping.
  for (int i = 0; i < 37; ++i) {
    f.push_back(static_cast<float>(i - 18) / 8.0f);
    u.push_back(static_cast<uint16_t>(i * 1771));
  }
  f[5] = std::numeric_limits<float>::quiet_NaN();
  auto fi = write_wav_bytes<float>(1000, 1, f);
  auto ui = write_wav_bytes<uint16_t>(1000, 1, u);
  ASSERT_TRUE(fi.ok());
  ASSERT_TRUE(ui.ok());
  // encode_wav_into gets a bare pointer and no length, so the buffers must already hold 4 or 2
  // bytes per sample.
  Bytes fb(f.size() * 4), ub(u.size() * 2);
  encode_wav_into<float>(f, fb.data());
  encode_wav_into<uint16_t>(u, ub.data());
  // Comparing bytes also covers the NaN at index 5, which would fail a comparison of floats.
  EXPECT_EQ(Bytes(fi->begin() + 68, fi->end()), fb);
  EXPECT_EQ(Bytes(ui->begin() + 44, ui->end()), ub);
}

}  // namespace
}  // namespace auralith
