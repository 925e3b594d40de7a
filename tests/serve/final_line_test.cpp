/*
 * Feeds hand-made ring counters and run facts to format_final_line and compares the whole returned
 * text, so a changed label, separator or rounding fails the case named in the trace.
 */
#include "serve/final_line.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(FinalLine, CountersBecomeHeadWrapsAndWholeFrameSeconds) {
  // The counters are positional. In the expected texts the second is the head, and wraps is the
  // fourth divided by the first in whole numbers: 6'960'000 / 5'760'000 gives 1.
  struct Case {
    const char* name;
    RingCounters counters;
    uint32_t rate;
    uint16_t channels;
    std::string output;
    const char* expected;
  };
  // Seconds come from the third counter: 5'760'000 / 2 channels / 48000 is 60.00. Three stereo
  // samples at rate 2 give one frame, 0.50, not 0.75. A zero first counter must not be divided by.
  const Case cases[] = {
      {"full stereo ring after one wrap",
       {5'760'000, 1'200'000, 5'760'000, 6'960'000, 0.0f},
       48000,
       2,
       "capture.wav",
       "Final: source=mic:fake | head=1200000 | wraps=1 | saved=60.00s -> capture.wav"},
      // 3 samples of stereo are one whole frame: the odd sample is not counted.
      {"partial frame dropped",
       {100, 3, 3, 3, 0.0f},
       2,
       2,
       "out.wav",
       "Final: source=mic:fake | head=3 | wraps=0 | saved=0.50s -> out.wav"},
      {"rounded to two decimals",
       {24000, 1, 1, 1, 0.0f},
       24000,
       1,
       "a.wav",
       "Final: source=mic:fake | head=1 | wraps=0 | saved=0.00s -> a.wav"},
      {"exactly full is one wrap",
       {10, 0, 10, 10, 0.0f},
       10,
       1,
       "a.wav",
       "Final: source=mic:fake | head=0 | wraps=1 | saved=1.00s -> a.wav"},
      {"zero capacity gives no wraps",
       {0, 0, 0, 7, 0.0f},
       10,
       1,
       "a.wav",
       "Final: source=mic:fake | head=0 | wraps=0 | saved=0.00s -> a.wav"},
      {"path bytes shown lossily",
       {10, 5, 5, 5, 0.0f},
       10,
       1,
       "dir/\xff.wav",
       "Final: source=mic:fake | head=5 | wraps=0 | saved=0.50s -> dir/\xEF\xBF\xBD.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The facts left empty or zero have no place in the expected line.
    const RunFacts facts{.source_label = "mic:fake",
                         .source_detail = "",
                         .format = {c.rate, c.channels, SampleFormat::I16},
                         .format_label = "",
                         .ring_bytes = 0,
                         .output = c.output,
                         .listen = ""};
    EXPECT_EQ(format_final_line(facts, c.counters), c.expected);
  }
}

}  // namespace
}  // namespace auralith
