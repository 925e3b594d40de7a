#pragma once
// Windows of the ring counted back from the newest sample: `end_back_samples`
// newest samples lie after the window, which holds `count_samples` samples,
// oldest first. All counts are interleaved samples.

#include <cstdint>
#include <vector>

#include "core/byte_buffer.h"
#include "core/result.h"
#include "core/slice_format.h"
#include "ring/recorder.h"

namespace auralith {

// Copies the window into a new list. The caller holds the ring's lock.
template <RingSampleType S>
Result<std::vector<S>> cut_window(const Recorder<S>& r, uint64_t end_back_samples,
                                  uint64_t count_samples);

struct WindowFailure {
  enum class Kind { Unavailable, OutOfRange, Encoding };
  Kind kind;
  AppError error;
};

// The whole response body for a window (a WAV image, or the raw sample bytes)
// built straight from the shared ring. Takes the lock itself, only in short
// stretches so the capture side keeps running; the bytes are exactly the
// window as it stood when the counters were read. Failures: Unavailable
// ("recorder unavailable") for a poisoned holder, OutOfRange for the window
// checks, Encoding for an image the WAV format cannot hold; window failures
// come before encoding failures.
template <RingSampleType S>
Result<ByteBuffer, WindowFailure> read_window_bytes(SharedRecorder<S>& ring,
                                                    uint64_t end_back_samples,
                                                    uint64_t count_samples, SliceFormat format,
                                                    uint32_t sample_rate, uint16_t channels);

}  // namespace auralith
