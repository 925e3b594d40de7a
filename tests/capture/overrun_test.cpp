// Overrun accounting: how many frames of silence stand in for lost audio.

#include <gtest/gtest.h>

#include <chrono>

#include "capture/overrun.h"

namespace auralith {
namespace {

using namespace std::chrono_literals;

// The expected loss is elapsed time times rate, rounded to the nearest frame, less the frames
// already read, and never below zero. The 800 ms stall at 48000 Hz gives 38400 - 9600 = 28800.
TEST(Overrun, FramesLostTable) {
  struct Row {
    const char* name;
    std::chrono::steady_clock::duration elapsed;
    unsigned rate;
    uint64_t frames_read;
    uint64_t lost;
  };
  // The fast-clock row has read 48010 frames where 48000 were due, which would wrap to a huge
  // unsigned count without the floor at zero. The hour-long row, 691200000 - 1, has more digits
  // than a float can hold exactly.
  const Row rows[] = {
      {"restarted just now", 0s, 48000, 0, 0},
      {"nothing read for a second", 1s, 48000, 0, 48000},
      {"kept up exactly", 1s, 48000, 48000, 0},
      {"device clock a little fast", 1s, 48000, 48010, 0},
      {"stall after 200 ms of reading", 800ms, 48000, 9600, 28800},
      {"rate that is not a whole number of frames per ms", 1s, 44100, 22050, 22050},
      {"under half a frame rounds down", 10us, 44100, 0, 0},            // 0.441 frames
      {"over half a frame rounds up", 12us, 44100, 0, 1},               // 0.529 frames
      {"partly read frame counts as lost once", 1010us, 48000, 48, 0},  // 48.48 frames
      {"an hour at a high rate stays exact", 3600s, 192000, 1, 691199999},
      {"no rate, nothing produced", 5s, 0, 0, 0},
      {"time going backwards loses nothing", -1s, 48000, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(frames_lost(row.elapsed, row.rate, row.frames_read), row.lost);
  }
}

}  // namespace
}  // namespace auralith
