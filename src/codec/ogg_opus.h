#pragma once
// OggOpusWriter: the samples of a live stream as Ogg Opus, the compressed
// form a browser's <audio> element plays and a slow link carries (64 kbit/s
// by default against 1.5 Mbit/s of 16-bit stereo at 48 kHz).
//
// libopusenc does the work: it takes the device's rate as the input rate and
// resamples to Opus's 48 kHz itself, packs Opus packets into Ogg pages and
// hands each page to a sink as it is finished. One or two channels are
// encoded as they are; more are mixed down to one channel (the mean of all),
// because Opus's surround mappings expect loudspeaker layouts a set of
// microphones does not have, and a listener wants to hear the room.
//
// For a listener the delay matters more than the last bit of efficiency: the
// encoder decides each 20 ms frame without looking ahead (libopusenc would
// buffer up to 2 s by default) and closes a page at least every 100 ms.
// Memory is fixed when the writer starts (ogg_opus_memory): libopusenc's own
// buffers and one block of converted samples here.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/sample_traits.h"
#include "core/result.h"
#include "core/stream_format.h"

namespace auralith {

// Bits per second an Opus stream may ask for, and what it gets unasked.
inline constexpr uint32_t kOpusMinBitrate = 6000;
inline constexpr uint32_t kOpusMaxBitrate = 510000;
inline constexpr uint32_t kOpusDefaultBitrate = 64000;

// The channels an Opus stream of a device with `device_channels` carries:
// the same for one or two, one (a mix of all) for more.
uint16_t ogg_opus_channels(uint16_t device_channels);

// Bytes a writer for `stream` holds while it lives.
uint64_t ogg_opus_memory(const StreamFormat& stream);

class OggOpusWriter {
 public:
  // Starts an Ogg Opus stream of `stream`'s samples at `bitrate` bits per
  // second; its header pages go to `out` at once, every later page as it is
  // finished. `out` outlives the writer. Fails when libopusenc refuses the
  // rate or the bitrate.
  static Result<std::unique_ptr<OggOpusWriter>> start(const StreamFormat& stream, uint32_t bitrate,
                                                      std::vector<uint8_t>& out);
  ~OggOpusWriter();
  OggOpusWriter(const OggOpusWriter&) = delete;
  OggOpusWriter& operator=(const OggOpusWriter&) = delete;

  // Encodes whole frames of interleaved samples; the pages they complete
  // are appended to `out`.
  template <RingSampleType S>
  Status append(std::span<const S> samples);

 private:
  struct Encoder;
  OggOpusWriter() = default;
  Status encode(size_t frames);

  std::unique_ptr<Encoder> encoder_;
  uint16_t in_channels_ = 0;
  uint16_t out_channels_ = 0;
  std::vector<float> block_;  // converted (and mixed) samples for libopusenc
};

#define AURALITH_DECLARE_OGG_OPUS_(S) \
  extern template Status OggOpusWriter::append<S>(std::span<const S>);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_OGG_OPUS_)
#undef AURALITH_DECLARE_OGG_OPUS_

}  // namespace auralith
