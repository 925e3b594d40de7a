#pragma once
// Sample encodings: raw bytes carry the ring's own format exactly as stored;
// WAV images carry signed 16-bit (i16, and u16 with its top bit flipped) or
// 32-bit float clamped to -1..1. The list encoders build whole byte lists;
// the *_into converters fill caller-owned memory so large windows and the
// export can go from the ring to their destination in one pass.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "ring/sample_traits.h"
#include "ring/wav.h"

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
inline constexpr size_t kWavSampleBytes = sizeof(S);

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

}  // namespace auralith
