/*
 * Turns spans of ring samples into raw bytes or WAV data. The converters fill memory the caller
 * has already sized, while the byte-list functions allocate their own and the WAV one builds a
 * whole image. On the WAV path, samples that conversion would leave alone are copied with memcpy
 * where that can be told, so both routes must give the same bytes.
 */
#include "codec/encode.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace auralith {

namespace {

// Whether to_wav would change any of the n samples (NaN it would not). Asked
// only of types whose WAV sample is the stored sample.
template <RingSampleType S>
bool any_changed_by_wav(const S* p, size_t n) {
  // OR-ing into an int over all n samples, with no early exit, keeps the loop a plain reduction
  // that can be vectorised.
  int changed = 0;
#pragma omp simd reduction(| : changed)
  for (size_t i = 0; i < n; ++i) changed |= SampleTraits<S>::wav_changes(p[i]);
  return changed != 0;
}

// Per-element memcpy keeps the byte buffer free of type punning and still
// compiles to vector stores.
template <RingSampleType S>
void convert_wav(const S* src, size_t n, uint8_t* out) {
  using W = typename SampleTraits<S>::WavSample;
#pragma omp simd
  for (size_t i = 0; i < n; ++i) {
    const W v = SampleTraits<S>::to_wav(src[i]);
    std::memcpy(out + sizeof(W) * i, &v, sizeof(W));
  }
}

// Any W but float goes to append_i16; the assertion in wav_format_for, which write_wav_bytes calls
// for the same S, keeps W to int16_t or float.
template <class W>
void append_wav_sample(WavImageWriter& writer, W v) {
  if constexpr (std::is_same_v<W, float>) {
    writer.append_f32(v);
  } else {
    writer.append_i16(v);
  }
}

}  // namespace

template <RingSampleType S>
WavFormat wav_format_for(uint32_t sample_rate, uint16_t channels) {
  using W = typename SampleTraits<S>::WavSample;
  static_assert(std::is_same_v<W, int16_t> || std::is_same_v<W, float>,
                "WAV images hold 16-bit integer or 32-bit float samples");
  return {sample_rate, channels, static_cast<uint16_t>(8 * sizeof(W)),
          std::is_floating_point_v<W> ? WavSampleKind::Float : WavSampleKind::Integer};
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
  if constexpr (!std::is_same_v<typename SampleTraits<S>::WavSample, S>) {
    convert_wav(src, n, out);
  } else if constexpr (SampleTraits<S>::wav_stored_as_is(std::numeric_limits<float>::max())) {
    // The test above asks about the largest float as peak: a type that passes is stored as is at
    // every level, so no scan is needed.
    if (n != 0) std::memcpy(out, src, n * sizeof(S));
  } else {
    // Samples the conversion changes (a float outside -1..1) are rare in real
    // audio: a block that has none is copied with memcpy, which beats the
    // compare-and-blend loop.
    constexpr size_t kBlock = 2048;
    // With n = 5000 the blocks hold 2048, 2048 and 904 samples, and one out-of-range sample sends
    // only its own block through the conversion loop.
    for (size_t off = 0; off < n; off += kBlock) {
      const size_t m = std::min(kBlock, n - off);
      const S* s = src + off;
      uint8_t* o = out + sizeof(S) * off;
      if (any_changed_by_wav(s, m)) {
        convert_wav(s, m, o);
      } else {
        std::memcpy(o, s, m * sizeof(S));
      }
    }
  }
}

template <RingSampleType S>
bool wav_needs_conversion(std::span<const S> in) {
  if constexpr (!std::is_same_v<typename SampleTraits<S>::WavSample, S>) {
    return !in.empty();
  } else {
    return any_changed_by_wav(in.data(), in.size());
  }
}

template <RingSampleType S>
std::vector<uint8_t> write_raw_bytes(std::span<const S> samples) {
  std::vector<uint8_t> out(samples.size_bytes());
  encode_raw_into(samples, out.data());
  return out;
}

template <RingSampleType S>
Result<std::vector<uint8_t>> write_wav_bytes(uint32_t sample_rate, uint16_t channels,
                                             std::span<const S> samples) {
  const WavFormat f = wav_format_for<S>(sample_rate, channels);
  auto writer = WavImageWriter::start(f);
  if (!writer) return fail(std::move(writer).error());
  // Checked for the whole span before the first append, so an oversized request fails without
  // building the image.
  if (auto st = check_wav_image_size(f, samples.size()); !st) return fail(std::move(st).error());
  for (S s : samples) append_wav_sample(*writer, SampleTraits<S>::to_wav(s));
  return std::move(*writer).finish();
}

template <RingSampleType S>
void encode_span(SliceFormat format, const S* src, uint64_t n, uint8_t* dst) {
  std::span<const S> in(src, n);
  if (format == SliceFormat::Wav) {
    encode_wav_into(in, dst);
  } else {
    encode_raw_into(in, dst);
  }
}

#define AURALITH_INSTANTIATE(S)                                            \
  template WavFormat wav_format_for<S>(uint32_t, uint16_t);                \
  template void encode_raw_into<S>(std::span<const S>, uint8_t*);          \
  template void encode_wav_into<S>(std::span<const S>, uint8_t*);          \
  template void encode_span<S>(SliceFormat, const S*, uint64_t, uint8_t*); \
  template bool wav_needs_conversion<S>(std::span<const S>);               \
  template std::vector<uint8_t> write_raw_bytes<S>(std::span<const S>);    \
  template Result<std::vector<uint8_t>> write_wav_bytes<S>(uint32_t, uint16_t, std::span<const S>);
// The template bodies live in this file, so other files can link only against the types
// instantiated here; a new template function needs its own line in the macro.
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
