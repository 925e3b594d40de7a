#include "codec/wav_cues.h"

#include <cstring>
#include <limits>

namespace auralith {

namespace {

// Writes at a cursor into memory sized beforehand.
struct Out {
  uint8_t* p;
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void tag(const char (&t)[5]) {
    std::memcpy(p, t, 4);
    p += 4;
  }
  void bytes(const std::string& s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
};

// A labl chunk's size field: the id and the label with its terminating
// NUL; the pad byte after an odd size is not counted.
size_t labl_size(const WavCue& c) { return 4 + c.label.size() + 1; }

}  // namespace

std::vector<WavCue> wav_cues_for(std::span<const Mark> marks, uint64_t start, uint64_t count,
                                 uint16_t channels) {
  const uint64_t ch = channels == 0 ? 1 : channels;
  std::vector<WavCue> cues;
  for (const Mark& m : marks) {
    if (m.position < start || m.position - start >= count) continue;
    const uint64_t frame = (m.position - start) / ch;
    if (frame > std::numeric_limits<uint32_t>::max()) continue;
    cues.push_back({static_cast<uint32_t>(m.id), static_cast<uint32_t>(frame), m.label});
  }
  return cues;
}

std::vector<uint8_t> wav_cue_chunks(std::span<const WavCue> cues) {
  if (cues.empty()) return {};
  const size_t cue_size = 4 + 24 * cues.size();
  size_t list_size = 4;
  for (const WavCue& c : cues) list_size += 8 + labl_size(c) + labl_size(c) % 2;
  std::vector<uint8_t> image(8 + cue_size + 8 + list_size, 0);
  Out out{image.data()};
  out.tag("cue ");
  out.u32(static_cast<uint32_t>(cue_size));
  out.u32(static_cast<uint32_t>(cues.size()));
  for (const WavCue& c : cues) {
    out.u32(c.id);
    out.u32(c.frame);  // its place in play order: the data chunk's frame
    out.tag("data");
    out.u32(0);  // chunk start: the only data chunk
    out.u32(0);  // block start: uncompressed samples
    out.u32(c.frame);
  }
  out.tag("LIST");
  out.u32(static_cast<uint32_t>(list_size));
  out.tag("adtl");
  for (const WavCue& c : cues) {
    out.tag("labl");
    out.u32(static_cast<uint32_t>(labl_size(c)));
    out.u32(c.id);
    out.bytes(c.label);
    out.p += 1 + labl_size(c) % 2;  // the NUL and the pad byte are zero already
  }
  return image;
}

}  // namespace auralith
