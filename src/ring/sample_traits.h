#pragma once
// The sample types a ring can hold, with their labels, silence values and
// the magnitude used for the peak level.
//
// AURALITH_FOR_EACH_RING_SAMPLE is the one list of those types: explicit
// instantiations, their `extern template` declarations and the choice of
// type at start-up all expand it, so a new type is this list plus its
// SampleTraits, and then its WAV conversion and peak scan, which refuse to
// compile until they have a branch for it (kUnhandledSampleType).

#include <cmath>
#include <cstdint>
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
concept RingSampleType = AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_IS_RING_SAMPLE_) false;
#undef AURALITH_IS_RING_SAMPLE_

template <class S>
struct SampleTraits;

template <>
struct SampleTraits<float> {
  static constexpr SampleFormat format = SampleFormat::F32;
  static constexpr std::string_view label = "f32";
  static constexpr uint32_t ring_file_code = 1;  // how a ring file names it; never reused
  static constexpr float silence = 0.0f;
  static float magnitude(float s) { return std::fabs(s); }
};

template <>
struct SampleTraits<int16_t> {
  static constexpr SampleFormat format = SampleFormat::I16;
  static constexpr std::string_view label = "i16";
  static constexpr uint32_t ring_file_code = 2;
  static constexpr int16_t silence = 0;
  // The divisor is 32767, so -32768 gives slightly more than 1.
  static float magnitude(int16_t s) { return std::fabs(static_cast<float>(s) / 32767.0f); }
};

template <>
struct SampleTraits<uint16_t> {
  static constexpr SampleFormat format = SampleFormat::U16;
  static constexpr std::string_view label = "u16";
  static constexpr uint32_t ring_file_code = 3;
  static constexpr uint16_t silence = 32768;
  static float magnitude(uint16_t s) {
    return std::fabs(static_cast<float>(static_cast<int32_t>(s) - 32768) / 32767.0f);
  }
};

// The last branch of a per-type `if constexpr` chain asserts this, so a new
// sample type fails to compile at every conversion it still lacks instead of
// taking another type's path.
template <class S>
inline constexpr bool kUnhandledSampleType = false;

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
