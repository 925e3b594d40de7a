// The headless log's journal priorities and stop line on their own.

#include "serve/headless_log.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(HeadlessLog, PriorityPrefixesEveryLineOnlyForTheJournal) {
  struct Case {
    std::string text;
    LogPriority priority;
    bool journal;
    std::string want;
  };
  const Case cases[] = {
      {"recording: x\n", LogPriority::kInfo, true, "<6>recording: x\n"},
      {"recording: x\n", LogPriority::kInfo, false, "recording: x\n"},
      {"Error: a\n\nCaused by:\n    b\n", LogPriority::kError, true,
       "<3>Error: a\n<3>\n<3>Caused by:\n<3>    b\n"},
      {"overrun", LogPriority::kWarning, true, "<4>overrun\n"},
      {"", LogPriority::kInfo, true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(with_priority(c.text, c.priority, c.journal), c.want) << c.text;
}

TEST(HeadlessLog, JournalStreamMustNameTheVeryFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_TRUE(is_journal_stream(mine.c_str(), fds[1]));
  EXPECT_FALSE(is_journal_stream(nullptr, fds[1]));
  EXPECT_FALSE(is_journal_stream("", fds[1]));
  EXPECT_FALSE(is_journal_stream((mine + "x").c_str(), fds[1]));
  EXPECT_FALSE(is_journal_stream((std::to_string(st.st_dev) + ":1").c_str(), fds[1]));
  EXPECT_FALSE(is_journal_stream(mine.c_str(), 999)) << "a closed descriptor is no journal";
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(HeadlessLog, StopLineNamesTheSignal) {
  EXPECT_EQ(format_stop_line(signal_stop_reason(SIGTERM)), "stopped: signal SIGTERM\n");
  EXPECT_EQ(signal_stop_reason(SIGXCPU), "signal SIGXCPU");
  EXPECT_EQ(signal_stop_reason(SIGRTMAX + 5), "signal " + std::to_string(SIGRTMAX + 5));
}

}  // namespace
}  // namespace auralith
