#pragma once
// What a test needs to know of an Ogg Opus stream the program sent: how far
// its pages are whole (a stream taken off a live connection ends anywhere),
// the identification header's fields, and the granule position of the last
// whole page, which says exactly how many 48 kHz samples a decoder gives
// back (less the pre-skip).

#include <cstdint>
#include <optional>
#include <string_view>

namespace auralith::testing {

struct OggOpusPages {
  size_t whole_bytes = 0;  // the bytes of the pages that are whole
  size_t pages = 0;
  int channels = 0;          // from OpusHead
  uint16_t pre_skip = 0;     // from OpusHead, in 48 kHz samples
  uint32_t input_rate = 0;   // from OpusHead
  int64_t last_granule = 0;  // of the last whole page that ends a packet
  // Samples per channel a decoder gives back from the whole pages at 48 kHz.
  int64_t decoded_frames() const { return last_granule > pre_skip ? last_granule - pre_skip : 0; }
};

// Nothing when the bytes do not open with an OpusHead page.
inline std::optional<OggOpusPages> read_ogg_opus_pages(std::string_view b) {
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n; i-- > 0;) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
  };
  OggOpusPages out;
  size_t at = 0;
  while (at + 27 <= b.size() && b.substr(at, 4) == "OggS") {
    const size_t segments = static_cast<uint8_t>(b[at + 26]);
    if (at + 27 + segments > b.size()) break;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += static_cast<uint8_t>(b[at + 27 + i]);
    const size_t data = at + 27 + segments;
    if (data + body > b.size()) break;
    if (out.pages == 0) {
      if (body < 19 || b.substr(data, 8) != "OpusHead") return std::nullopt;
      out.channels = static_cast<uint8_t>(b[data + 9]);
      out.pre_skip = static_cast<uint16_t>(le(data + 10, 2));
      out.input_rate = static_cast<uint32_t>(le(data + 12, 4));
    }
    const auto granule = static_cast<int64_t>(le(at + 6, 8));
    if (granule != -1) out.last_granule = granule;
    ++out.pages;
    at = data + body;
    out.whole_bytes = at;
  }
  if (out.pages == 0) return std::nullopt;
  return out;
}

}  // namespace auralith::testing
