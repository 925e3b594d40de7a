#pragma once
// A window of a 16-bit ring sent as a FLAC stream, encoded piece by piece as
// the client takes it. The samples come through a RingCursor as a WAV or raw
// window's do, so the stream is the window as it stood at the request, its
// endangered part rescued at the start, the rest copied under short lock
// holds and cut short when the writer laps a client that fell behind; the
// encoding itself runs outside the lock.
//
// The encoded length is known only at the end, so size() is empty and the
// server frames the body by chunks. Memory per stream: the rescued samples
// and one piece of samples, the encoder's, and at most two output pieces,
// whatever the window's length.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/flac.h"
#include "core/body_source.h"
#include "core/result.h"
#include "readers/window_stream.h"
#include "ring/recorder.h"
#include "ring/ring_cursor.h"

namespace auralith {

// Encoded bytes handed out at a time (the last piece may be shorter).
inline constexpr size_t kFlacStreamPiece = 256 * 1024;

// Bytes a FLAC stream of `plan` (its format is ignored) on a ring of
// `capacity` samples of type S holds while it lives.
template <RingSampleType S>
uint64_t flac_window_stream_memory(const WindowStreamPlan& plan, uint64_t capacity);

template <RingSampleType S>
class FlacWindowStream : public BodySource {
 public:
  // Places the plan's window counted back, then opens it as below.
  static Result<std::unique_ptr<FlacWindowStream>, WindowFailure> open(
      SharedRecorderPtr<S> ring, const WindowStreamPlan& plan);
  // Failures in the order a WAV window has them: Unavailable, OutOfRange,
  // then Encoding (a stream FLAC cannot hold, a window of part of a frame).
  // The caller tells a float ring or too many channels apart beforehand
  // (check_flac_stream), since that is the request's fault, not the window's.
  static Result<std::unique_ptr<FlacWindowStream>, WindowFailure> open(
      SharedRecorderPtr<S> ring, PlacedWindow placed, const WindowStreamPlan& plan);

  std::optional<uint64_t> size() const override { return std::nullopt; }
  Result<std::span<const uint8_t>> next() override;

  // Which window the samples are, as of the hold that placed it last.
  const PlacedWindow& window() const { return cursor_->window(); }

 private:
  FlacWindowStream() = default;

  SharedRecorderPtr<S> ring_;
  std::optional<RingCursor<S>> cursor_;
  std::unique_ptr<FlacEncoder> encoder_;
  std::vector<S> rescued_;  // copied at the snapshot, encoded first
  std::vector<S> staging_;  // one piece from the ring
  // Encoded bytes not yet handed out; the encoder's sink appends here. Holds
  // at most two pieces: one full piece, then the tail the finish flushes.
  std::vector<uint8_t> ready_;
  // Samples of the rescued part or of the staging piece not encoded yet.
  std::span<const S> pending_;
  bool rescue_taken_ = false;
  bool finished_ = false;
};

#define AURALITH_DECLARE_FLAC_STREAM_(S)     \
  extern template class FlacWindowStream<S>; \
  extern template uint64_t flac_window_stream_memory<S>(const WindowStreamPlan&, uint64_t);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_FLAC_STREAM_)
#undef AURALITH_DECLARE_FLAC_STREAM_

}  // namespace auralith
