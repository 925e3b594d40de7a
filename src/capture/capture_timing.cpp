/*
 * Keeps the latest epoch bounds in a small ring and dates a frame by adding its offset to the
 * smallest of them.
 */
#include "capture/capture_timing.h"

#include <algorithm>

namespace auralith {

CaptureTiming::CaptureTiming(uint32_t sample_rate) : rate_(sample_rate == 0 ? 1 : sample_rate) {}

int64_t CaptureTiming::frame_offset_ns(uint64_t frame) const {
  // Computed in 128 bits, since the product outgrows 64 bits after about 18.4 billion frames, some
  // 4.4 days at 48000 Hz.
  return static_cast<int64_t>(static_cast<unsigned __int128>(frame) * 1'000'000'000u / rate_);
}

int64_t CaptureTiming::observe(uint64_t frame, int64_t seen_ns) {
  const int64_t offset = frame_offset_ns(frame);
  epochs_[next_] = seen_ns - offset;
  next_ = (next_ + 1) % kWindow;
  filled_ = std::min(filled_ + 1, kWindow);
  // Only the first `filled_` slots hold reports since the restart; older values may remain beyond
  // them.
  const int64_t epoch = *std::min_element(epochs_.begin(), epochs_.begin() + filled_);
  return epoch + offset;
}

void CaptureTiming::restart() {
  next_ = 0;
  filled_ = 0;
}

}  // namespace auralith
