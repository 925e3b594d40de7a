#pragma once
// The three sample types a ring can hold, with their labels, silence values and
// the magnitude used for the peak level.

#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace auralith {

template <class S>
concept RingSampleType =
    std::is_same_v<S, float> || std::is_same_v<S, int16_t> || std::is_same_v<S, uint16_t>;

template <class S>
struct SampleTraits;

template <>
struct SampleTraits<float> {
  static constexpr std::string_view label = "f32";
  static constexpr float silence = 0.0f;
  static float magnitude(float s) { return std::fabs(s); }
};

template <>
struct SampleTraits<int16_t> {
  static constexpr std::string_view label = "i16";
  static constexpr int16_t silence = 0;
  // The divisor is 32767, so -32768 gives slightly more than 1.
  static float magnitude(int16_t s) { return std::fabs(static_cast<float>(s) / 32767.0f); }
};

template <>
struct SampleTraits<uint16_t> {
  static constexpr std::string_view label = "u16";
  static constexpr uint16_t silence = 32768;
  static float magnitude(uint16_t s) {
    return std::fabs(static_cast<float>(static_cast<int32_t>(s) - 32768) / 32767.0f);
  }
};

}  // namespace auralith
