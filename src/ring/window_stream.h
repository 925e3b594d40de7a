#pragma once
// A window of the ring sent in bounded pieces, byte for byte the window as it
// stood at one instant, without a copy of the whole window.
//
// The writer overwrites the oldest samples first, so the samples of a window
// are safe for different lengths of time: sample `off` of a window of `c`
// samples ending `e` before the newest survives while at most
// capacity - e - c + off samples are pushed after the snapshot. The part that
// the writer reaches within `horizon` samples of the snapshot is copied at
// once, in the snapshot's own lock hold (the "rescue"); the rest is copied
// from the ring a piece at a time as the client takes it, each piece checked
// under the lock against how far the writer has come. A client that falls so
// far behind that the writer laps the part it has not taken gets its
// response cut short (the piece fails), never a wrong byte.
//
// Memory per stream: the WAV header, the rescued samples and one staging
// piece, whatever the window's length.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/body_source.h"
#include "core/result.h"
#include "core/slice_format.h"
#include "core/wall_time.h"
#include "ring/gap_record.h"
#include "ring/recorder.h"
#include "ring/window.h"
#include "ring/window_placement.h"

namespace auralith {

// Samples copied into the staging piece per lock hold.
inline constexpr uint64_t kStreamPieceSamples = 64 * 1024;

struct WindowStreamPlan {
  // The window counted back from the newest sample at the snapshot. For a
  // window at fixed positions (`start_position`), the samples that lay after
  // it when it was placed: that sizes the rescue, and so the memory.
  uint64_t end_back_samples = 0;
  uint64_t count_samples = 0;
  SliceFormat format = SliceFormat::Wav;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  // Samples the writer may push before the stream's client has taken them;
  // the window's samples within reach of that many pushes are rescued.
  uint64_t horizon_samples = 0;
  // The window's first position, when the request named positions rather
  // than a stretch back from the head: those samples are sent or none. The
  // writer keeps moving between placing and opening, so a few samples more
  // than were planned for may become endangered; they are sent from the ring
  // like the rest, and only a client stalling for the whole horizon loses
  // them (its response cut short, never a wrong byte).
  std::optional<uint64_t> start_position = std::nullopt;
};

// Bytes a stream of `plan` on a ring of `capacity` samples of `bytes_per_sample`
// (the encoded width: 2 or 4) holds while it lives. Known before the ring is
// touched, so a budget can be asked first.
uint64_t window_stream_memory(const WindowStreamPlan& plan, uint64_t capacity,
                              size_t bytes_per_sample);

template <RingSampleType S>
class WindowStream : public BodySource {
 public:
  // Takes the snapshot and rescues the endangered part. Failures as for
  // read_window_bytes: Unavailable, OutOfRange (before) Encoding; a window at
  // fixed positions whose first sample is no longer held is OutOfRange with
  // the oldest position held. Throws std::bad_alloc when its memory cannot
  // be had.
  static Result<std::unique_ptr<WindowStream>, WindowFailure> open(SharedRecorderPtr<S> ring,
                                                                   const WindowStreamPlan& plan);

  std::optional<uint64_t> size() const override { return size_; }
  Result<std::span<const uint8_t>> next() override;

  // Samples copied at the snapshot.
  uint64_t rescued_samples() const { return rescued_; }

  // What the body holds, all as of the snapshot: its positions, the time of
  // its first sample (when the ring's clock knows it) and the recorded gaps
  // sharing samples with it, oldest first.
  const WindowPlacement& placement() const { return placement_; }
  const std::optional<UnixNanos>& start_time() const { return start_time_; }
  const std::vector<Gap>& gaps() const { return gaps_; }

 private:
  WindowStream() = default;

  // Places the window in `snap` (a snapshot of the ring under its lock) and
  // records what it holds; fails when those samples are not all there.
  Result<void, WindowFailure> place(const RingCounters& snap, const RingTimeline& timeline,
                                    const WindowStreamPlan& plan);

  SharedRecorderPtr<S> ring_;
  RingCounters snap_{};
  uint64_t end_back_ = 0;    // samples after the window in the snapshot
  uint64_t start_ = 0;       // ring index of the window's first sample
  uint64_t count_ = 0;
  uint64_t rescued_ = 0;
  uint64_t off_ = 0;         // next window sample to copy from the ring
  size_t out_bps_ = 0;
  SliceFormat copy_format_ = SliceFormat::Raw;
  uint64_t size_ = 0;
  bool head_sent_ = false;
  std::vector<uint8_t> head_;     // header and rescued samples, encoded
  std::vector<uint8_t> staging_;  // one piece
  WindowPlacement placement_;
  std::optional<UnixNanos> start_time_;
  std::vector<Gap> gaps_;
};

extern template class WindowStream<float>;
extern template class WindowStream<int16_t>;
extern template class WindowStream<uint16_t>;

}  // namespace auralith
