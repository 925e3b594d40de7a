// Journal lines on their own: which stream counts as the journal, and the
// priority in front of every line.

#include "core/journal_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace auralith {
namespace {

// The prefix is repeated on each line, blank ones included, so a report of several lines keeps one
// priority throughout. For the journal, a missing final newline is added, while empty text stays
// empty instead of becoming a bare prefix.
TEST(JournalLine, PriorityPrefixesEveryLineOnlyForTheJournal) {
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
  for (const Case& c : cases)
    EXPECT_EQ(with_priority(c.text, c.priority, c.journal), c.want) << c.text;
}

TEST(JournalLine, JournalStreamMustNameTheVeryFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  // The stream is named by device and inode in decimal, joined by a colon, and both must match in
  // full. Trailing text, or the right device with another inode, is refused, as is a null or empty
  // name.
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

}  // namespace
}  // namespace auralith
