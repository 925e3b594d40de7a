#pragma once
// How a live stream encodes its samples: in one of the forms a read of a
// window takes (WAV, raw, FLAC), or as Ogg Opus at a bitrate, the form only
// a stream offers (it is for listening, and lossy).

#include <cstdint>
#include <string_view>
#include <variant>

#include "codec/ogg_opus.h"
#include "core/slice_format.h"

namespace auralith {

struct OggOpusEncoding {
  uint32_t bitrate = kOpusDefaultBitrate;  // bits per second
  bool operator==(const OggOpusEncoding&) const = default;
};

using LiveEncoding = std::variant<SliceFormat, OggOpusEncoding>;

// The Content-Type of a stream in this encoding.
constexpr std::string_view live_media_type(const LiveEncoding& e) {
  if (const auto* f = std::get_if<SliceFormat>(&e)) return slice_media_type(*f);
  return "audio/ogg";
}

}  // namespace auralith
