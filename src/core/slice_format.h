#pragma once
// How a window of samples is encoded for a reader: a WAV image, raw bytes, or
// a FLAC stream (16-bit rings only: FLAC holds integer samples).

#include <string_view>

namespace auralith {

enum class SliceFormat { Wav, Raw, Flac };

constexpr std::string_view slice_format_word(SliceFormat f) {
  switch (f) {
    case SliceFormat::Wav:
      return "wav";
    case SliceFormat::Raw:
      return "raw";
    case SliceFormat::Flac:
      return "flac";
  }
  return "wav";
}

// The Content-Type of a /read answer in this format.
constexpr std::string_view slice_media_type(SliceFormat f) {
  switch (f) {
    case SliceFormat::Wav:
      return "audio/wav";
    case SliceFormat::Raw:
      return "application/octet-stream";
    case SliceFormat::Flac:
      return "audio/flac";
  }
  return "audio/wav";
}

}  // namespace auralith
