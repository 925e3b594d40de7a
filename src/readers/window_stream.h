#pragma once
// A window of the ring sent in bounded pieces, byte for byte the window as it
// stood at one instant, without a copy of the whole window.
//
// The samples come through a RingCursor. The writer overwrites the oldest
// samples first, so the samples of a window are safe for different lengths
// of time: sample `off` of a window of `c` samples ending `e` before the
// newest survives while at most capacity - e - c + off samples are pushed
// after the snapshot. The part that the writer reaches within `horizon`
// samples of the snapshot is copied at once, starting in the hold that
// places the window again (the "rescue"); the rest is copied from the ring a
// piece at a time as the client takes it. A client that falls so far behind
// that the writer laps the part it has not taken gets its response cut short
// (the piece fails), never a wrong byte.
//
// Memory per stream: the WAV header, the rescued samples and one staging
// piece, whatever the window's length, and the chunks of the marks inside a
// WAV window (see wav_cues.h), sent after its samples.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/body_source.h"
#include "core/result.h"
#include "core/slice_format.h"
#include "ring/recorder.h"
#include "ring/ring_cursor.h"
#include "ring/window_placement.h"

namespace auralith {

// Samples copied into the staging piece per lock hold.
inline constexpr uint64_t kStreamPieceSamples = 64 * 1024;

struct WindowStreamPlan {
  // The window counted back from the newest sample. For a window already
  // placed, the samples that lay after it when it was placed: that sizes the
  // rescue, and so the memory.
  uint64_t end_back_samples = 0;
  uint64_t count_samples = 0;
  SliceFormat format = SliceFormat::Wav;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  // Samples the writer may push before the stream's client has taken them;
  // the window's samples within reach of that many pushes are rescued.
  uint64_t horizon_samples = 0;
};

// Places the window `plan` counts back from the newest sample, in one hold.
template <RingSampleType S>
Result<PlacedWindow, WindowFailure> place_plan(SharedRecorder<S>& ring,
                                               const WindowStreamPlan& plan) {
  const StreamFormat format{plan.sample_rate, plan.channels, SampleTraits<S>::format};
  return place_in_ring(ring, CountBack{plan.end_back_samples, plan.count_samples}, format);
}

// How many of the window's samples `plan` rescues on a ring of `capacity`.
uint64_t samples_to_rescue(const WindowStreamPlan& plan, uint64_t capacity);

// Bytes a stream of `plan` on a ring of `capacity` samples of type S holds
// while it lives. Known before the ring is touched, so a budget can be asked
// first.
template <RingSampleType S>
uint64_t window_stream_memory(const WindowStreamPlan& plan, uint64_t capacity);

// The length of the body a stream of `plan` (WindowStream for WAV and raw)
// sends for `placed`, found without copying a sample: what the answer to a
// HEAD states. Nothing for FLAC, whose length is known only once encoded.
// Fails as opening the stream would on the encoding (a WAV image too long, a
// window of part of a frame, a stream FLAC cannot carry).
template <RingSampleType S>
Result<std::optional<uint64_t>, WindowFailure> window_body_size(const PlacedWindow& placed,
                                                                const WindowStreamPlan& plan);

template <RingSampleType S>
class WindowStream : public BodySource {
 public:
  // Places the plan's window counted back, then opens it as below.
  static Result<std::unique_ptr<WindowStream>, WindowFailure> open(SharedRecorderPtr<S> ring,
                                                                   const WindowStreamPlan& plan);
  // Opens the window `placed` (by place_in_ring on `ring`): places it again
  // and rescues the endangered part. Failures as for read_window_bytes:
  // Unavailable, OutOfRange (before) Encoding; a window at fixed positions
  // whose first sample is no longer held is OutOfRange with the oldest
  // position held. Throws std::bad_alloc when its memory cannot be had.
  static Result<std::unique_ptr<WindowStream>, WindowFailure> open(SharedRecorderPtr<S> ring,
                                                                   PlacedWindow placed,
                                                                   const WindowStreamPlan& plan);

  std::optional<uint64_t> size() const override { return size_; }
  Result<std::span<const uint8_t>> next() override;

  // Samples copied at the snapshot.
  uint64_t rescued_samples() const { return rescued_; }

  // What the body holds, all as of the hold that placed it last: its
  // positions, the time of its first sample and the recorded gaps.
  const PlacedWindow& window() const { return cursor_->window(); }

 private:
  WindowStream() = default;

  SharedRecorderPtr<S> ring_;
  std::optional<RingCursor<S>> cursor_;
  uint64_t rescued_ = 0;
  size_t out_bps_ = 0;
  SliceFormat format_ = SliceFormat::Raw;
  SliceFormat copy_format_ = SliceFormat::Raw;
  uint64_t size_ = 0;
  bool head_sent_ = false;
  std::vector<uint8_t> head_;     // header and rescued samples, encoded
  std::vector<uint8_t> staging_;  // one piece
  std::vector<uint8_t> trailer_;  // the marks' WAV chunks, after the samples
  bool trailer_sent_ = false;
};

#define AURALITH_DECLARE_WINDOW_STREAM_(S)                                             \
  extern template class WindowStream<S>;                                               \
  extern template uint64_t window_stream_memory<S>(const WindowStreamPlan&, uint64_t); \
  extern template Result<std::optional<uint64_t>, WindowFailure> window_body_size<S>(  \
      const PlacedWindow&, const WindowStreamPlan&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_WINDOW_STREAM_)
#undef AURALITH_DECLARE_WINDOW_STREAM_

}  // namespace auralith
