// Text from outside on its way to a terminal.

#include "core/text.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace auralith {
namespace {

// Control bytes become a backslash, x and two hex digits, newline and tab included. A C1 control
// in UTF-8 is shown by its code point, while U+00A0, the first one past that range, is kept.
TEST(EscapeControlCharacters, ControlsAreShownAndEverythingElsePasses) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text / with ü and 漢", "plain text / with ü and 漢"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},  // a title-setting sequence
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u{9b}31m"},  // C1 control in UTF-8
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"bad\xff\xc2", "bad\xff\xc2"},  // ill-formed bytes are not controls
  };
  for (const Case& c : cases) EXPECT_EQ(escape_control_characters(c.in), c.out) << c.out;
}

TEST(EscapeControlCharacters, OnlyTerminalsGetTheEscapedForm) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe is not a terminal, so its bytes pass through unchanged.
  EXPECT_EQ(escape_for_terminal("a\x1b", pipe_fds[1]), "a\x1b");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  // A pseudoterminal provides a real terminal even where the tests run without one. Its other end
  // can be opened only after grantpt() and unlockpt().
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  EXPECT_EQ(escape_for_terminal("a\x1b", tty), "a\\x1b");
  ::close(tty);
  ::close(master);
}

}  // namespace
}  // namespace auralith
