#pragma once
// Windows of the ring counted back from the newest sample: `end_back_samples`
// newest samples lie after the window, which holds `count_samples` samples,
// oldest first. All counts are interleaved samples.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/byte_buffer.h"
#include "core/result.h"
#include "core/slice_format.h"
#include "core/stream_format.h"
#include "ring/recorder.h"
#include "ring/window_placement.h"

namespace auralith {

// Ring index of the window's oldest sample, or one of "end_back_samples
// exceeds available samples", "count_samples exceeds available samples",
// "requested window exceeds available samples" (tested in that order). An
// empty window is always valid.
Result<uint64_t> locate_window(const RingCounters& counters, uint64_t end_back_samples,
                               uint64_t count_samples);

// Whether the writer, now at `total_written`, has reached sample `off` of the
// window (e, c) cut from the snapshot `snap`: sample `off` survives while at
// most capacity - e - c + off samples are pushed after the snapshot.
bool writer_overtook(const RingCounters& snap, uint64_t total_written, uint64_t e, uint64_t c,
                     uint64_t off);

// Copies the window into a new list. The caller holds the ring's lock.
template <RingSampleType S>
Result<std::vector<S>> cut_window(const Recorder<S>& r, uint64_t end_back_samples,
                                  uint64_t count_samples);

struct WindowFailure {
  // BadRequest: the parameters cannot name a window of this stream at all.
  enum class Kind { Unavailable, OutOfRange, Encoding, BadRequest };
  Kind kind;
  AppError error;
  // For windows asked for by position, time or duration that are not held:
  // the oldest position the ring still holds, so a reader that fell behind
  // can pick up from there.
  std::optional<uint64_t> oldest = std::nullopt;
};

// Counted back from the newest sample: `end_back` samples after the window,
// `count` in it, sample-exact, following the head (a window placed again
// after the writer lapped it takes the same counts from the new head).
// Fails with "{back_key} exceeds available samples", "{count_key} exceeds
// available samples" or "requested window exceeds available samples", in
// that order, carrying the oldest position held when `tell_oldest`. An
// empty window is always valid.
Result<WindowPlacement, WindowFailure> place_counted_back(
    const RingCounters& counters, uint64_t end_back, uint64_t count,
    std::string_view back_key = "end_back_samples", std::string_view count_key = "count_samples",
    bool tell_oldest = false);

// The whole response body for a window (a WAV image, or the raw sample bytes)
// built straight from the shared ring. Takes the lock itself, only in short
// stretches so the capture side keeps running; the bytes are exactly the
// window as it stood when the counters were read. Failures: Unavailable
// ("recorder unavailable") for a poisoned holder, OutOfRange for the window
// checks, Encoding for an image the WAV format cannot hold (and for FLAC,
// which is only ever streamed); window failures come before encoding
// failures. `stream` is the format the ring was recorded in; a WAV header is
// written from its rate and channels.
template <RingSampleType S>
Result<ByteBuffer, WindowFailure> read_window_bytes(SharedRecorder<S>& ring,
                                                    uint64_t end_back_samples,
                                                    uint64_t count_samples, SliceFormat format,
                                                    const StreamFormat& stream);

}  // namespace auralith
