#pragma once
// Sample encodings: raw bytes carry the ring's own format exactly as stored;
// WAV images carry each sample as its traits' WavSample (signed 16-bit or
// 32-bit float clamped to -1..1). The list encoders build whole byte lists;
// the *_into converters fill caller-owned memory so large windows and the
// export can go from the ring to their destination in one pass.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "codec/sample_traits.h"
#include "codec/wav.h"
#include "core/result.h"
#include "core/slice_format.h"

namespace auralith {

template <RingSampleType S>
std::vector<uint8_t> write_raw_bytes(std::span<const S> samples);

template <RingSampleType S>
Result<std::vector<uint8_t>> write_wav_bytes(uint32_t sample_rate, uint16_t channels,
                                             std::span<const S> samples);

// The WAV format a ring of type S is written in.
template <RingSampleType S>
WavFormat wav_format_for(uint32_t sample_rate, uint16_t channels);

// Bytes one sample takes in a WAV data chunk (2 or 4).
template <RingSampleType S>
inline constexpr size_t kWavSampleBytes = sizeof(typename SampleTraits<S>::WavSample);

// Writes in.size() * sizeof(S) bytes at `out`.
template <RingSampleType S>
void encode_raw_into(std::span<const S> in, uint8_t* out);

// False when the stored bytes of `in` already are its WAV data chunk (i16
// always, f32 with every sample inside -1..1 or NaN), so it can be written
// straight from the ring.
template <RingSampleType S>
bool wav_needs_conversion(std::span<const S> in);

// Writes in.size() * kWavSampleBytes<S> data-chunk bytes at `out`.
template <RingSampleType S>
void encode_wav_into(std::span<const S> in, uint8_t* out);

// Writes the n samples at `src` at `dst` as raw bytes or as WAV data.
template <RingSampleType S>
void encode_span(SliceFormat format, const S* src, uint64_t n, uint8_t* dst);

// The encoding a window bound for `format` is copied with: raw when the ring
// holds its WAV data as is (its samples never went above `peak_bound`), which
// spares the conversion pass.
template <RingSampleType S>
SliceFormat copy_format_for(SliceFormat format, float peak_bound) {
  if (format == SliceFormat::Wav && std::is_same_v<typename SampleTraits<S>::WavSample, S> &&
      SampleTraits<S>::wav_stored_as_is(peak_bound)) {
    return SliceFormat::Raw;
  }
  return format;
}

}  // namespace auralith
