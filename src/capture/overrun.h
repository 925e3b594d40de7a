#pragma once
// Overrun accounting for the capture loop. When the device's buffer overruns,
// the audio it held is gone and the stream is restarted. The loop keeps the
// ring's positions on wall-clock time by writing silence for what was lost:
// the frames the device produced since the stream last (re)started, by the
// clock, less the frames actually read in that time. Kept apart from the loop
// so the arithmetic can be checked without a device or a sleep.

#include <chrono>
#include <cstdint>

namespace auralith {

// Frames lost since the last (re)start: `elapsed` at `rate` frames a second,
// rounded to the nearest frame, less `frames_read`. Never negative: a device
// whose clock runs a little fast has lost nothing.
uint64_t frames_lost(std::chrono::steady_clock::duration elapsed, unsigned rate,
                     uint64_t frames_read);

}  // namespace auralith
