#pragma once
// How a window of samples is encoded for a reader: a WAV image or raw bytes.

#include <string_view>

namespace auralith {

enum class SliceFormat { Wav, Raw };

constexpr std::string_view slice_format_word(SliceFormat f) {
  return f == SliceFormat::Wav ? "wav" : "raw";
}

}  // namespace auralith
