/*
 * Checks key decoding at two levels. KeyParser is fed byte strings directly and must turn them
 * into key events, holding back an incomplete tail until more bytes come or the caller says the
 * input is idle. EventReader is then driven through a real pipe, where poll() tells whether an
 * event is ready and read() hands it over, so quiet, closed and invalid descriptors can be tried
 * as well.
 */
#include "tui/key_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tui/event_reader.h"

namespace auralith::tui {
namespace {

namespace mod = modifier;

// Builds an expected event, by default a plain press. For KeyCode::F, `ch` carries the number of
// the function key, as in k(KeyCode::F, 5).
KeyEvent k(KeyCode code, char32_t ch = 0, uint8_t mods = mod::kNone,
           KeyKind kind = KeyKind::Press) {
  return KeyEvent{code, ch, mods, kind};
}

// Runs a fresh parser over the bytes until it has no further event. With `idle` false, an
// unfinished tail simply yields nothing.
std::vector<KeyEvent> parse(std::string_view bytes, bool idle) {
  KeyParser p;
  p.feed(bytes);
  std::vector<KeyEvent> out;
  while (auto e = p.next(idle)) out.push_back(e->key);
  return out;
}

TEST(KeyParser, Sequences) {
  // Control bytes are the letter's place in the alphabet: 0x11 is 17, hence q. In the escape
  // sequences the modifier parameter is one more than its bit mask, so 5 means ctrl (4). In
  // "113;1:3u", 113 is the code of q and the number after the colon is the kind: 2 for repeat, 3
  // for release.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<KeyEvent> keys;
  } cases[] = {
      {"letters", "qQ", {k(KeyCode::Char, U'q'), k(KeyCode::Char, U'Q')}},
      {"ctrl+q", "\x11", {k(KeyCode::Char, U'q', mod::kCtrl)}},
      {"ctrl+c", "\x03", {k(KeyCode::Char, U'c', mod::kCtrl)}},
      {"alt+q", "\x1bq", {k(KeyCode::Char, U'q', mod::kAlt)}},
      {"arrows are not Esc",
       "\x1b[A\x1b[D\x1bOB",
       {k(KeyCode::Up), k(KeyCode::Left), k(KeyCode::Down)}},
      {"ctrl+right", "\x1b[1;5C", {k(KeyCode::Right, 0, mod::kCtrl)}},
      {"delete and F5", "\x1b[3~\x1b[15~", {k(KeyCode::Delete), k(KeyCode::F, 5)}},
      {"unknown sequence", "\x1b[?9z", {k(KeyCode::Other)}},
      {"Esc then a sequence", "\x1b\x1b[A", {k(KeyCode::Esc), k(KeyCode::Up)}},
      {"enter, tab, backspace",
       "\r\t\x7f",
       {k(KeyCode::Enter), k(KeyCode::Tab), k(KeyCode::Backspace)}},
      {"UTF-8", "é€", {k(KeyCode::Char, U'é'), k(KeyCode::Char, U'€')}},
      {"keyboard protocol: q released",
       "\x1b[113;1:3u",
       {k(KeyCode::Char, U'q', mod::kNone, KeyKind::Release)}},
      {"keyboard protocol: ctrl+q repeat",
       "\x1b[113;5:2u",
       {k(KeyCode::Char, U'q', mod::kCtrl, KeyKind::Repeat)}},
      {"keyboard protocol: Esc", "\x1b[27u", {k(KeyCode::Esc)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.bytes, false), c.keys);
  }
}

// A trailing Esc or partial sequence waits for more input unless the input
// has gone quiet; pieces that arrive later complete it.
TEST(KeyParser, TrailingEscapeWaitsForMore) {
  EXPECT_TRUE(parse("\x1b", false).empty());
  EXPECT_EQ(parse("\x1b", true), std::vector<KeyEvent>{k(KeyCode::Esc)});
  EXPECT_TRUE(parse("\x1b[1;5", false).empty());
  // 0xC3 opens a two-byte UTF-8 character, so it has to wait for its second byte.
  EXPECT_TRUE(parse("\xc3", false).empty());

  KeyParser p;
  p.feed("x\x1b");
  // The finished x comes out at once, although the Esc behind it is still undecided.
  EXPECT_EQ(p.next(false)->key, k(KeyCode::Char, U'x'));
  EXPECT_FALSE(p.next(false));
  EXPECT_TRUE(p.waiting_for_more());
  // The kept Esc and these bytes form one Down key, so no separate Esc may have been reported.
  p.feed("[B");
  EXPECT_EQ(p.next(false)->key, k(KeyCode::Down));
  EXPECT_FALSE(p.waiting_for_more());
}

class PipeReader : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    // A test that closes the write end itself sets it to -1, so that it is not closed twice.
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void send(std::string_view s) {
    ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PipeReader, ReadsEventsAndTellsEscFromSequences) {
  EventReader reader(fds_[0]);
  auto quiet = reader.poll(std::chrono::milliseconds(1));
  ASSERT_TRUE(quiet.ok());
  // A timeout is a successful result holding false, distinct from an error.
  EXPECT_FALSE(*quiet);

  send("\x1b[A");
  ASSERT_TRUE(*reader.poll(std::chrono::seconds(5)));
  EXPECT_EQ(reader.read()->key, k(KeyCode::Up));

  // A lone Esc is reported once the input stays quiet.
  send("\x1b");
  ASSERT_TRUE(*reader.poll(std::chrono::seconds(5)));
  EXPECT_EQ(reader.read()->key, k(KeyCode::Esc));

  // The rest of a sequence arriving a moment later still completes it.
  send("\x1b[");
  std::thread late([&] { send("B"); });
  late.join();
  ASSERT_TRUE(*reader.poll(std::chrono::seconds(5)));
  EXPECT_EQ(reader.read()->key, k(KeyCode::Down));

  // Several keys in one read come out one at a time.
  send("ab");
  ASSERT_TRUE(*reader.poll(std::chrono::seconds(5)));
  EXPECT_EQ(reader.read()->key, k(KeyCode::Char, U'a'));
  // Nothing was sent since the last read, so a key already taken from the pipe must still count as
  // ready.
  ASSERT_TRUE(*reader.poll(std::chrono::seconds(5)));
  EXPECT_EQ(reader.read()->key, k(KeyCode::Char, U'b'));
}

// Closed input is no failure: polls just time out from then on.
TEST_F(PipeReader, ClosedInputOnlyTimesOut) {
  EventReader reader(fds_[0]);
  close(fds_[1]);
  // Tells TearDown that the write end is already closed.
  fds_[1] = -1;
  for (int i = 0; i < 3; ++i) {
    auto r = reader.poll(std::chrono::milliseconds(1));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
}

TEST(EventReader, PollFailureIsReported) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  EventReader reader(fds[0]);  // no longer open
  auto r = reader.poll(std::chrono::milliseconds(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace auralith::tui
