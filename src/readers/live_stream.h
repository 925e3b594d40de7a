#pragma once
// A live stream of the ring: its samples from one position on, without end,
// as raw bytes, WAV, FLAC or Ogg Opus. What the ring holds from that
// position is handed out as fast as the client takes it, then each block as
// the capture side pushes it: sample-exact, with no gap and no overlap (Opus
// carries the sound of those samples, not the samples).
//
// The stream is a reader that follows the head. Each piece is read through a
// RingCursor whose window runs from the stream's position up to the sample
// count the last push published, so every sample handed out was copied in
// the lock hold that placed it. Whether there is anything new is asked of
// that published count first, without the lock, so a stream that waits for
// the capture side costs the ring nothing. A client that falls a whole ring
// behind finds its next sample overwritten: its stream fails (the server
// ends the body), never sends a wrong sample.
//
// WAV goes out with both size fields 0xFFFFFFFF, as readers of a stream
// expect; FLAC without a total in its stream header; Opus in Ogg pages
// (ring/ogg_opus.h). Memory per stream: one piece of samples, encoded, and
// for FLAC and Opus the encoder and one piece of its output, whatever the
// stream's length.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/flac.h"
#include "codec/live_encoding.h"
#include "codec/ogg_opus.h"
#include "core/body_source.h"
#include "core/result.h"
#include "core/slice_format.h"
#include "core/stream_format.h"
#include "ring/recorder.h"

namespace auralith {

// Samples copied per lock hold while a stream catches up.
inline constexpr uint64_t kLivePieceSamples = 16 * 1024;

// Bytes a live stream of `format` holds while it lives.
template <RingSampleType S>
uint64_t live_stream_memory(const LiveEncoding& encoding, const StreamFormat& stream);

template <RingSampleType S>
class LiveStream : public BodySource {
 public:
  // From position `start`, on the frame grid. FLAC streams are checked
  // (check_flac_stream) by the caller.
  static Result<std::unique_ptr<LiveStream>> open(SharedRecorderPtr<S> ring, uint64_t start,
                                                  const LiveEncoding& encoding,
                                                  const StreamFormat& stream);

  std::optional<uint64_t> size() const override { return std::nullopt; }
  bool endless() const override { return true; }
  // The next piece; empty while nothing new is recorded. Fails with
  // "stream overtaken by the recorder at position {}: …" once the client
  // fell a ring behind, or "recorder unavailable".
  Result<std::span<const uint8_t>> next() override;

  // The position of the next sample the stream sends.
  uint64_t position() const { return position_; }

 private:
  LiveStream() = default;
  // Copies up to one piece from the stream's position into the staging
  // buffer (as bytes of `format_`, or as samples for an encoder); returns
  // how many samples, 0 when nothing new is held.
  Result<uint64_t> copy_piece();

  SharedRecorderPtr<S> ring_;
  StreamFormat stream_{};
  SliceFormat format_ = SliceFormat::Raw;
  uint64_t position_ = 0;
  size_t out_bps_ = sizeof(S);
  // Bytes to hand out before anything else: the WAV header, an encoder's
  // output. The sinks of the encoders append here, so it is declared before
  // them and outlives them.
  std::vector<uint8_t> ready_;
  bool ready_sent_ = false;
  std::vector<uint8_t> staging_;  // one piece, encoded (raw, WAV)
  std::vector<S> samples_;        // one piece of samples (FLAC, Opus)
  std::unique_ptr<FlacEncoder> encoder_;
  std::unique_ptr<OggOpusWriter> opus_;
};

#define AURALITH_DECLARE_LIVE_STREAM_(S) \
  extern template class LiveStream<S>;   \
  extern template uint64_t live_stream_memory<S>(const LiveEncoding&, const StreamFormat&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_LIVE_STREAM_)
#undef AURALITH_DECLARE_LIVE_STREAM_

}  // namespace auralith
