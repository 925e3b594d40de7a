#pragma once
// The sample types a ring can hold, and everything the ring's readers and
// writers need to know about each: labels, silence, the signed value peak
// scans and FLAC work in, the peak level and the WAV conversion.
//
// AURALITH_FOR_EACH_RING_SAMPLE is the one list of those types: explicit
// instantiations, their `extern template` declarations and the choice of
// type at start-up all expand it. The encoders, the peak scans and FLAC are
// written once against the members below, so a new type is this list plus
// its SampleTraits.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/stream_format.h"

// Calls X(S) once for every ring sample type S.
#define AURALITH_FOR_EACH_RING_SAMPLE(X) \
  X(float)                               \
  X(int16_t)                             \
  X(uint16_t)

namespace auralith {

#define AURALITH_IS_RING_SAMPLE_(S) std::is_same_v<T, S> ||
template <class T>
concept RingSampleType = AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_IS_RING_SAMPLE_)
false;
#undef AURALITH_IS_RING_SAMPLE_

// What SampleTraits<S> holds for a ring sample type S:
//   format, label      the device format it is recorded from, and its name
//   ring_file_code     how a ring file names it; never reused
//   silence            the value of a silent sample
//   Signed, to_signed  the sample as a signed value with silence at zero:
//                      peak scans take the extremes of it and FLAC encodes it
//                      when it is an integer; it must keep the samples' order
//   from_signed        the inverse of to_signed
//   level              the peak level of a signed value (1 is full scale);
//                      must grow with |v|, so the level of the extremes is
//                      the level of the block
//   to_unit            the sample on -1..1 with the most negative value at -1,
//                      finite (the peak overview's scale)
//   WavSample, to_wav  the sample as it stands in a WAV data chunk (int16_t
//                      or float)
//   wav_changes        when WavSample is S: whether to_wav changes the sample
//   wav_stored_as_is   whether a ring whose samples never went above
//                      `peak_bound` in level holds its WAV data as is
//                      (constexpr, so a type that always does is copied
//                      without looking at its samples)
template <class S>
struct SampleTraits;

template <>
struct SampleTraits<float> {
  static constexpr SampleFormat format = SampleFormat::F32;
  static constexpr std::string_view label = "f32";
  static constexpr uint32_t ring_file_code = 1;
  static constexpr float silence = 0.0f;

  using Signed = float;
  static float to_signed(float s) { return s; }
  static float from_signed(float v) { return v; }
  static float level(float v) { return std::fabs(v); }
  // JSON has no infinities; the largest float reads as "off the scale".
  static float to_unit(float s) {
    return std::clamp(s, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
  }

  // A WAV float is clamped to -1..1; a NaN fails both comparisons and passes.
  using WavSample = float;
  static float to_wav(float s) { return s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s); }
  static constexpr bool wav_changes(float s) { return (s < -1.0f) | (s > 1.0f); }
  static constexpr bool wav_stored_as_is(float peak_bound) { return peak_bound <= 1.0f; }
};

template <>
struct SampleTraits<int16_t> {
  static constexpr SampleFormat format = SampleFormat::I16;
  static constexpr std::string_view label = "i16";
  static constexpr uint32_t ring_file_code = 2;
  static constexpr int16_t silence = 0;

  using Signed = int16_t;
  static int16_t to_signed(int16_t s) { return s; }
  static int16_t from_signed(int16_t v) { return v; }
  // The divisor is 32767, so -32768 gives slightly more than 1.
  static float level(int16_t v) { return std::fabs(static_cast<float>(v) / 32767.0f); }
  static float to_unit(int16_t s) { return static_cast<float>(s) / 32768.0f; }

  using WavSample = int16_t;
  static int16_t to_wav(int16_t s) { return s; }
  static constexpr bool wav_changes(int16_t) { return false; }
  static constexpr bool wav_stored_as_is(float) { return true; }
};

template <>
struct SampleTraits<uint16_t> {
  static constexpr SampleFormat format = SampleFormat::U16;
  static constexpr std::string_view label = "u16";
  static constexpr uint32_t ring_file_code = 3;
  static constexpr uint16_t silence = 32768;

  // Subtracting 32768 is flipping the top bit.
  using Signed = int16_t;
  static int16_t to_signed(uint16_t s) { return static_cast<int16_t>(s ^ 0x8000u); }
  static uint16_t from_signed(int16_t v) { return static_cast<uint16_t>(v) ^ 0x8000u; }
  static float level(int16_t v) { return SampleTraits<int16_t>::level(v); }
  static float to_unit(uint16_t s) { return static_cast<float>(to_signed(s)) / 32768.0f; }

  using WavSample = int16_t;
  static int16_t to_wav(uint16_t s) { return to_signed(s); }
  static constexpr bool wav_stored_as_is(float) { return false; }
};

// The peak level of one sample.
template <class S>
float sample_level(S s) {
  return SampleTraits<S>::level(SampleTraits<S>::to_signed(s));
}

// Calls `f.template operator()<S>()` for the ring sample type S recorded as
// `format` and returns its result; returns `otherwise()` for a format no ring
// can hold.
template <class F, class Otherwise>
auto with_ring_sample_type(SampleFormat format, F&& f, Otherwise&& otherwise) {
#define AURALITH_DISPATCH_RING_SAMPLE_(S) \
  if (format == SampleTraits<S>::format) return std::forward<F>(f).template operator()<S>();
  AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DISPATCH_RING_SAMPLE_)
#undef AURALITH_DISPATCH_RING_SAMPLE_
  return std::forward<Otherwise>(otherwise)();
}

}  // namespace auralith
