#pragma once
// A window of a 16-bit ring sent as a FLAC stream, encoded piece by piece as
// the client takes it. The samples come from a raw WindowStream, so the
// stream is byte for byte the window as it stood at the request, copied under
// the same short lock holds and cut short the same way when the writer laps a
// client that fell behind; the encoding itself runs outside the lock.
//
// The encoded length is known only at the end, so size() is empty and the
// server frames the body by chunks. Memory per stream: the raw stream's (the
// rescued samples and one piece), the encoder's, and at most two output
// pieces, whatever the window's length.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/body_source.h"
#include "core/result.h"
#include "ring/flac.h"
#include "ring/recorder.h"
#include "ring/window.h"
#include "ring/window_stream.h"

namespace auralith {

// Encoded bytes handed out at a time (the last piece may be shorter).
inline constexpr size_t kFlacStreamPiece = 256 * 1024;

// Bytes a FLAC stream of `plan` (its format is ignored) on a ring of
// `capacity` samples of `bytes_per_sample` holds while it lives.
uint64_t flac_window_stream_memory(const WindowStreamPlan& plan, uint64_t capacity,
                                   size_t bytes_per_sample);

template <RingSampleType S>
class FlacWindowStream : public BodySource {
 public:
  // Failures in the order a WAV window has them: Unavailable, OutOfRange,
  // then Encoding (a stream FLAC cannot hold, a window of part of a frame).
  // The caller tells a float ring or too many channels apart beforehand
  // (check_flac_stream), since that is the request's fault, not the window's.
  static Result<std::unique_ptr<FlacWindowStream>, WindowFailure> open(
      SharedRecorderPtr<S> ring, const WindowStreamPlan& plan);

  std::optional<uint64_t> size() const override { return std::nullopt; }
  Result<std::span<const uint8_t>> next() override;

  // The raw stream the samples come from: it says which window they are.
  const WindowStream<S>& samples() const { return *samples_; }

 private:
  FlacWindowStream() = default;

  std::unique_ptr<WindowStream<S>> samples_;
  std::unique_ptr<FlacEncoder> encoder_;
  // Encoded bytes not yet handed out; the encoder's sink appends here. Holds
  // at most two pieces: one full piece, then the tail the finish flushes.
  std::vector<uint8_t> ready_;
  // Samples of the raw stream's current piece not encoded yet; valid until
  // its next call.
  std::span<const S> pending_;
  bool finished_ = false;
};

extern template class FlacWindowStream<float>;
extern template class FlacWindowStream<int16_t>;
extern template class FlacWindowStream<uint16_t>;

}  // namespace auralith
