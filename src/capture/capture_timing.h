#pragma once
// CaptureTiming: when the frames of a live stream were captured, estimated
// from timestamps that can only be late. ALSA reports, with its status, the
// frames captured so far and the moment it counted them; for a device that
// counts whole periods, or a reader that gets there late, that moment lies
// after the newest frame was taken, never before. So each report gives an
// upper bound on the stream's epoch (the time of frame 0 at the nominal
// rate), and the smallest bound of the last few seconds is the best estimate:
// it follows a sound card's slow drift against the system clock while
// shrugging off scheduling delays. A restart of the stream begins afresh.

#include <array>
#include <cstddef>
#include <cstdint>

namespace auralith {

class CaptureTiming {
 public:
  explicit CaptureTiming(uint32_t sample_rate);

  // Frame `frame` (counted from the stream's start) had been captured by
  // `seen_ns` on the monotonic clock. Returns the estimated capture time of
  // that frame, never later than `seen_ns`.
  int64_t observe(uint64_t frame, int64_t seen_ns);

  // The stream restarted: earlier reports say nothing about the new frames.
  void restart();

  // Fewer reports than the window holds since the (re)start: the estimate
  // still covers every frame since then.
  bool settling() const { return filled_ < kWindow; }

  // Reports a minimum is taken over; at 100 ms periods about 2 s.
  static constexpr size_t kWindow = 20;

 private:
  int64_t frame_offset_ns(uint64_t frame) const;

  uint32_t rate_;
  std::array<int64_t, kWindow> epochs_{};
  size_t next_ = 0;
  size_t filled_ = 0;
};

}  // namespace auralith
