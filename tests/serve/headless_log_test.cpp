// The headless log's stop line on its own.

#include "serve/headless_log.h"

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(HeadlessLog, StopLineNamesTheSignal) {
  EXPECT_EQ(format_stop_line(signal_stop_reason(SIGTERM)), "stopped: signal SIGTERM\n");
  EXPECT_EQ(signal_stop_reason(SIGXCPU), "signal SIGXCPU");
  EXPECT_EQ(signal_stop_reason(SIGRTMAX + 5), "signal " + std::to_string(SIGRTMAX + 5));
}

}  // namespace
}  // namespace auralith
