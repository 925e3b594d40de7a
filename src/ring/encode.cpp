/*
 * Turns spans of i16, u16 or float samples into bytes, with the conversion picked at compile time
 * from the sample type. The *_into functions fill memory the caller has sized, while the list
 * builders allocate their result, and the WAV builder feeds samples one by one to a
 * WavImageWriter. The float range test is shared by wav_needs_conversion and encode_wav_into, so a
 * span reported as needing no conversion would leave encode_wav_into unchanged. No state is kept
 * between calls, so pieces of a window can be encoded separately and laid end to end.
 */
#include "ring/encode.h"

#include <algorithm>
#include <cstring>

namespace auralith {

namespace {

// A NaN fails both comparisons and passes unchanged.
inline float clamp_unit(float x) { return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x); }

// Whether any sample would be changed by clamp_unit (NaN would not).
bool any_outside_unit(const float* p, size_t n) {
  int outside = 0;
#pragma omp simd reduction(| : outside)
  // Bitwise | instead of || leaves no branch or early exit in the body, so it can run as vector
  // operations; an empty block gives false.
  for (size_t i = 0; i < n; ++i) outside |= (p[i] < -1.0f) | (p[i] > 1.0f);
  return outside != 0;
}

}  // namespace

template <RingSampleType S>
WavFormat wav_format_for(uint32_t sample_rate, uint16_t channels) {
  if constexpr (std::is_same_v<S, float>) {
    return {sample_rate, channels, 32, WavSampleKind::Float};
  } else if constexpr (std::is_same_v<S, int16_t> || std::is_same_v<S, uint16_t>) {
    // Both integer types share one format because the u16 converters shift samples to signed
    // before they are written.
    return {sample_rate, channels, 16, WavSampleKind::Integer};
  } else {
    // The condition depends on S, so it is only checked when this branch is instantiated: a new
    // sample type stops the build here.
    static_assert(kUnhandledSampleType<S>);
  }
}

template <RingSampleType S>
void encode_raw_into(std::span<const S> in, uint8_t* out) {
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!in.empty()) std::memcpy(out, in.data(), in.size_bytes());
}

template <RingSampleType S>
void encode_wav_into(std::span<const S> in, uint8_t* out) {
  const size_t n = in.size();
  const S* src = in.data();
  if constexpr (std::is_same_v<S, int16_t>) {
    if (n != 0) std::memcpy(out, src, n * sizeof(S));
  } else if constexpr (std::is_same_v<S, uint16_t>) {
    // Subtracting 32768 is flipping the top bit. Per-element memcpy keeps the
    // byte buffer free of type punning and still compiles to vector stores.
#pragma omp simd
    for (size_t i = 0; i < n; ++i) {
      // For example 0 becomes 0x8000 (-32768), 32768 becomes 0 and 65535 becomes 0x7FFF (32767).
      const uint16_t v = src[i] ^ 0x8000u;
      std::memcpy(out + 2 * i, &v, 2);
    }
  } else if constexpr (std::is_same_v<S, float>) {
    // Samples outside -1..1 are rare in real audio: a block that has none is
    // copied with memcpy, which beats the compare-and-blend loop.
    constexpr size_t kBlock = 2048;
    // Each block is tested on its own, so one loud sample slows only its block: 5000 samples make
    // blocks of 2048, 2048 and 904.
    for (size_t off = 0; off < n; off += kBlock) {
      const size_t m = std::min(kBlock, n - off);
      const float* s = src + off;
      uint8_t* o = out + 4 * off;
      if (!any_outside_unit(s, m)) {
        std::memcpy(o, s, m * 4);
        continue;
      }
#pragma omp simd
      for (size_t i = 0; i < m; ++i) {
        const float v = clamp_unit(s[i]);
        std::memcpy(o + 4 * i, &v, 4);
      }
    }
  } else {
    static_assert(kUnhandledSampleType<S>);
  }
}

template <RingSampleType S>
bool wav_needs_conversion(std::span<const S> in) {
  if constexpr (std::is_same_v<S, int16_t>) {
    return false;
  } else if constexpr (std::is_same_v<S, uint16_t>) {
    // The flip changes every u16 value, so only an empty span can go out as stored.
    return !in.empty();
  } else if constexpr (std::is_same_v<S, float>) {
    return any_outside_unit(in.data(), in.size());
  } else {
    static_assert(kUnhandledSampleType<S>);
  }
}

template <RingSampleType S>
std::vector<uint8_t> write_raw_bytes(std::span<const S> samples) {
  std::vector<uint8_t> out(samples.size_bytes());
  encode_raw_into(samples, out.data());
  return out;
}

namespace {

// The one builder of 16-bit integer images, shared by i16 and u16.
Result<std::vector<uint8_t>> write_wav_bytes_i16(uint32_t sample_rate, uint16_t channels,
                                                 std::span<const int16_t> samples) {
  const WavFormat f = wav_format_for<int16_t>(sample_rate, channels);
  auto writer = WavImageWriter::start(f);
  // A failed start is reported ahead of a size error, and both come before the first append, so no
  // partial image is returned.
  if (!writer) return fail(std::move(writer).error());
  if (auto st = check_wav_image_size(f, samples.size()); !st) return fail(std::move(st).error());
  for (int16_t s : samples) writer->append_i16(s);
  return std::move(*writer).finish();
}

}  // namespace

template <RingSampleType S>
Result<std::vector<uint8_t>> write_wav_bytes(uint32_t sample_rate, uint16_t channels,
                                             std::span<const S> samples) {
  if constexpr (std::is_same_v<S, int16_t>) {
    return write_wav_bytes_i16(sample_rate, channels, samples);
  } else if constexpr (std::is_same_v<S, uint16_t>) {
    // This holds a second copy of all the samples while the image is built.
    std::vector<int16_t> converted(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      converted[i] = static_cast<int16_t>(samples[i] ^ 0x8000u);
    }
    return write_wav_bytes_i16(sample_rate, channels, converted);
  } else if constexpr (std::is_same_v<S, float>) {
    const WavFormat f = wav_format_for<float>(sample_rate, channels);
    auto writer = WavImageWriter::start(f);
    if (!writer) return fail(std::move(writer).error());
    if (auto st = check_wav_image_size(f, samples.size()); !st) {
      return fail(std::move(st).error());
    }
    for (float s : samples) writer->append_f32(clamp_unit(s));
    return std::move(*writer).finish();
  } else {
    static_assert(kUnhandledSampleType<S>);
  }
}

#define AURALITH_INSTANTIATE(S)                                                                   \
  template WavFormat wav_format_for<S>(uint32_t, uint16_t);                                      \
  template void encode_raw_into<S>(std::span<const S>, uint8_t*);                                \
  template void encode_wav_into<S>(std::span<const S>, uint8_t*);                                \
  template bool wav_needs_conversion<S>(std::span<const S>);                                     \
  template std::vector<uint8_t> write_raw_bytes<S>(std::span<const S>);                          \
  template Result<std::vector<uint8_t>> write_wav_bytes<S>(uint32_t, uint16_t, std::span<const S>);
// The template bodies are visible only here, so a sample type links only if this list names it.
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
