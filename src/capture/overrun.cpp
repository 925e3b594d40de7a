/*
 * Subtracts the frames read from the clock's expected count: 0.5 s at 48000 less 23000 read gives
 * 1000; a surplus gives 0.
 */
#include "capture/overrun.h"

#include <cmath>

namespace auralith {

uint64_t frames_lost(std::chrono::steady_clock::duration elapsed, unsigned rate,
                     uint64_t frames_read) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const long long expected = std::llround(seconds * rate);
  if (expected <= 0 || static_cast<uint64_t>(expected) <= frames_read) return 0;
  return static_cast<uint64_t>(expected) - frames_read;
}

}  // namespace auralith
