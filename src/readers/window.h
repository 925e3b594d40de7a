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

// Copies the window into a new list. The caller holds the ring's lock.
template <RingSampleType S>
Result<std::vector<S>> cut_window(const Recorder<S>& r, uint64_t end_back_samples,
                                  uint64_t count_samples);

// The whole response body for a window (a WAV image, or the raw sample bytes)
// built straight from the shared ring through a RingCursor, so the capture
// side keeps running; the bytes are exactly the window as it stood when the
// counters were read. Failures: Unavailable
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
