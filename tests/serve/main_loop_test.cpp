// The serve main loop driven by a fake clock and scripted terminal events:
// no terminal and no sleeping.

#include "serve/main_loop.h"
#include "serve/headless_io.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <limits>
#include <thread>

namespace auralith {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using tui::Event;
using tui::KeyCode;
using tui::KeyEvent;
using tui::KeyKind;
namespace mod = tui::modifier;

// One answer of the event poll.
struct PollStep {
  enum Kind { Event, PollError, ReadError } kind = Event;
  tui::Event event;
};

// Time moves only inside poll_event, so the elapsed times the tests expect are exact. The log
// keeps the order of polls, draws and restores, with a failed poll or draw included; reads are not
// logged.
class FakeIo : public LoopIo {
 public:
  nanoseconds clock{nanoseconds(7'000'000'000)};  // an arbitrary origin
  std::deque<PollStep> script;  // consumed one per poll; then every poll times out
  int polls = 0;
  int restores = 0;
  // Compared with the number of frames stored so far. A failed draw stores no frame, so a further
  // draw would fail as well; -1 never matches.
  int fail_draw_at = -1;  // index of the draw that fails
  std::vector<DashboardFrame> frames;
  std::vector<std::string> log;
  // Every scripted failure comes from a terminal that was hung up.
  bool failures_are_hangups = false;
  // Stays false until a scripted failure happens and then takes the value of failures_are_hangups,
  // so that flag has to be set before the run.
  bool gone = false;

  nanoseconds now() override { return clock; }

  Result<bool> poll_event(nanoseconds timeout) override {
    ++polls;
    log.push_back("poll");
    // With nothing scripted the whole timeout passes on the fake clock, which is how time limits
    // end a run without real waiting.
    if (script.empty()) {
      clock += timeout;
      return false;
    }
    // A scripted step costs 1 ms instead of the timeout: a run ended by its first key has an
    // elapsed time of 1 ms.
    clock += milliseconds(1);
    // A poll error is consumed here because no read follows it. The other kinds stay at the front
    // of the script for read_event.
    if (script.front().kind == PollStep::PollError) {
      script.pop_front();
      gone = failures_are_hangups;
      return fail(AppError("Input/output error (os error 5)"));
    }
    return true;
  }

  // Call only after poll_event returned true: front() needs a step in the script, and poll_event
  // leaves it there.
  Result<Event> read_event() override {
    PollStep step = script.front();
    script.pop_front();
    if (step.kind == PollStep::ReadError) {
      gone = failures_are_hangups;
      return fail(AppError("Bad file descriptor (os error 9)"));
    }
    return step.event;
  }

  Status draw(const DashboardFrame& frame) override {
    log.push_back("draw");
    if (static_cast<int>(frames.size()) == fail_draw_at) {
      gone = failures_are_hangups;
      return fail(AppError("Broken pipe (os error 32)"));
    }
    frames.push_back(frame);
    return {};
  }

  void restore() override {
    ++restores;
    log.push_back("restore");
  }

  bool terminal_gone() override { return gone; }
};

// Counters whose peak follows the number of copies, failing from copy `poison_at` on.
struct FakeRecorder {
  // Counts successful copies only. The source keeps a pointer to this object, so the recorder must
  // outlive every source made from it.
  int copies = 0;
  int poison_at = -1;

  CounterSource source() {
    return [this]() -> Result<RingCounters> {
      // An equality test is enough for "from then on": a failure does not raise `copies`, so each
      // later call fails too.
      if (copies == poison_at) return fail(AppError("recorder mutex was poisoned"));
      ++copies;
      // The count is raised first, so the first copy reports 1. The peak is the last digit in
      // tenths: copy 3 gives 0.3 and copy 10 gives 0.
      return RingCounters{1000, static_cast<uint64_t>(copies), static_cast<uint64_t>(copies),
                          static_cast<uint64_t>(copies), static_cast<float>(copies % 10) / 10.0f};
    };
  }
};

LoopConfig config(std::optional<float> run_seconds, uint64_t status_ms = 125) {
  LoopConfig c;
  c.facts.source_label = "silence-fallback";
  c.facts.source_detail = "no input device";
  c.facts.format = {48000, 2, SampleFormat::F32};
  c.facts.ring_bytes = 4000;
  c.facts.format_label = "f32";
  c.facts.listen = "0.0.0.0:7345";
  // A lone 0xff byte is never valid UTF-8, so this path cannot be shown as it stands;
  // FrameCarriesTheRunsFacts checks what the frame holds instead.
  c.facts.output = "out\xff.wav";
  c.run_seconds = run_seconds;
  c.status_ms = status_ms;
  return c;
}

Event key(KeyCode code, char32_t ch = 0, uint8_t mods = mod::kNone, KeyKind kind = KeyKind::Press) {
  return Event::of_key(KeyEvent{code, ch, mods, kind});
}

TEST(MainLoop, StopAlreadySetDrawsOneFinalFrame) {
  FakeIo io;
  FakeRecorder rec;
  StopFlag stop{true};
  ASSERT_TRUE(run_tui_loop(io, rec.source(), stop, config(std::nullopt)).ok());
  // No "poll" in the log: the flag is tested before the first poll, yet the final frame is still
  // drawn.
  EXPECT_EQ(io.log, (std::vector<std::string>{"draw", "restore"}));
  ASSERT_EQ(io.frames.size(), 1u);
  // Only ticks add to the peak history, and this run had none.
  EXPECT_TRUE(io.frames[0].peak_history.empty());
  EXPECT_TRUE(stop.load());
}

TEST(MainLoop, FrameCarriesTheRunsFacts) {
  FakeIo io;
  FakeRecorder rec;
  StopFlag stop{false};
  ASSERT_TRUE(run_tui_loop(io, rec.source(), stop, config(2.5f)).ok());
  const DashboardFrame& f = io.frames.front();
  EXPECT_EQ(f.api_url, "http://0.0.0.0:7345");
  // The invalid byte arrives as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  EXPECT_EQ(f.output_path, "out\xEF\xBF\xBD.wav");
  EXPECT_EQ(f.source_label, "silence-fallback");
  EXPECT_EQ(f.source_detail, "no input device");
  EXPECT_EQ(f.sample_format, "f32");
  EXPECT_EQ(f.run_seconds, 2.5f);
  EXPECT_EQ(f.ring_bytes, 4000u);
  EXPECT_EQ(f.counters.capacity, 1000u);
  // The first frame holds the first copy of the counters: one copy is taken per frame, not one per
  // poll.
  EXPECT_EQ(f.counters.head, 1u);
  EXPECT_EQ(f.format.sample_rate, 48000u);
  EXPECT_EQ(f.format.channels, 2);
  // The first tick comes in the first pass, right after its 50 ms poll, and does not wait for the
  // 125 ms status interval.
  EXPECT_EQ(f.elapsed, milliseconds(50));
  EXPECT_EQ(io.frames.back().run_seconds, 2.5f);
}

TEST(MainLoop, StopKeys) {
  // Only a press counts, not a repeat or a release. A lowercase q stops with any modifiers, while
  // c needs Ctrl.
  const struct {
    const char* name;
    Event event;
    bool stops;
  } cases[] = {
      {"q", key(KeyCode::Char, U'q'), true},
      {"ctrl+q", key(KeyCode::Char, U'q', mod::kCtrl), true},
      {"alt+q", key(KeyCode::Char, U'q', mod::kAlt), true},
      {"ctrl+alt+shift+q", key(KeyCode::Char, U'q', mod::kCtrl | mod::kAlt | mod::kShift), true},
      {"Esc", key(KeyCode::Esc), true},
      {"Q", key(KeyCode::Char, U'Q', mod::kShift), false},
      {"q released", key(KeyCode::Char, U'q', mod::kNone, KeyKind::Release), false},
      {"q repeated", key(KeyCode::Char, U'q', mod::kNone, KeyKind::Repeat), false},
      {"Esc released", key(KeyCode::Esc, 0, mod::kNone, KeyKind::Release), false},
      {"ctrl+c", key(KeyCode::Char, U'c', mod::kCtrl), true},
      {"c", key(KeyCode::Char, U'c'), false},
      {"ctrl+c released", key(KeyCode::Char, U'c', mod::kCtrl, KeyKind::Release), false},
      {"arrow", key(KeyCode::Up), false},
      {"resize", Event{tui::EventType::Resize, {}, 120, 40}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIo io;
    io.script.push_back({PollStep::Event, c.event});
    FakeRecorder rec;
    StopFlag stop{false};
    // The time limit ends the runs the key does not end.
    ASSERT_TRUE(run_tui_loop(io, rec.source(), stop, config(1.0f)).ok());
    // The loop sets the flag itself, whether a key or the time limit ended the run.
    EXPECT_TRUE(stop.load());
    if (c.stops) {
      EXPECT_EQ(io.polls, 1);
      // The pass that read the key still ticks; then the final frame.
      EXPECT_EQ(io.log, (std::vector<std::string>{"poll", "draw", "draw", "restore"}));
    } else {
      // The scripted event takes 1 ms and each later poll 50 ms, so passes start at 0, 1, 51, ...,
      // 951 ms: 21 polls in the one second.
      EXPECT_GT(io.polls, 10);
    }
  }
}

TEST(MainLoop, StatusIntervalLongerThanTheRunGivesTwoFrames) {
  FakeIo io;
  FakeRecorder rec;
  StopFlag stop{false};
  ASSERT_TRUE(run_tui_loop(io, rec.source(), stop, config(0.5f, 60'000)).ok());
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(io.polls, 10) << "passes start at 0, 50, ..., 450 ms; the one at 500 ms stops";
  ASSERT_EQ(io.frames.size(), 2u);
  // The tick at 50 ms adds its peak before drawing. The next one would be due a minute later, long
  // after the limit.
  EXPECT_EQ(io.frames[0].peak_history.size(), 1u);
  EXPECT_EQ(io.frames[1].peak_history, io.frames[0].peak_history) << "no entry for the final frame";
  EXPECT_EQ(io.frames[1].elapsed, milliseconds(500));
  EXPECT_EQ(io.log.back(), "restore");
}

TEST(MainLoop, ShortIntervalTicksOncePerPass) {
  FakeIo io;
  FakeRecorder rec;
  StopFlag stop{false};
  ASSERT_TRUE(run_tui_loop(io, rec.source(), stop, config(0.5f, 1)).ok());
  // Each of the ten 50 ms passes is longer than the 1 ms interval, so each ticks exactly once,
  // with no catching up; the final frame makes eleven.
  ASSERT_EQ(io.frames.size(), 11u);
  EXPECT_EQ(io.frames[9].peak_history.size(), 10u);
  EXPECT_EQ(io.frames[10].peak_history, io.frames[9].peak_history);
  EXPECT_EQ(io.frames[10].counters.head, 11u) << "the final frame copies the counters once more";
}

// Ticks come one status interval after the previous actual tick, not after
// when it was due: with 50 ms passes and 125 ms they land at 50, 200, 350 ...
// (The float nearest 0.6 is a little above it, so the pass at 600 ms runs.)
TEST(MainLoop, LatenessIsNotCarriedOver) {
  FakeIo io;
  FakeRecorder rec;
  StopFlag stop{false};
  ASSERT_TRUE(run_tui_loop(io, rec.source(), stop, config(0.6f, 125)).ok());
  std::vector<int64_t> at;
  for (const auto& f : io.frames)
    at.push_back(std::chrono::duration_cast<milliseconds>(f.elapsed).count());
  // After the tick at 50 the next is due at 175, and the first pass to reach that ends at 200.
  // Counting from due times (175, 300, 425, ...) would put the third tick at 300 instead of 350.
  // The last two entries are equal because no poll lies between the last tick and the final frame.
  EXPECT_EQ(at, (std::vector<int64_t>{50, 200, 350, 500, 650, 650}));
}

TEST(MainLoop, FailuresRestoreTheTerminalFirst) {
  // Terminal errors are wrapped, with the original error as the cause; recorder errors come
  // through unchanged. The flag ends up set only where a stop key was read before the failure.
  const struct {
    const char* name;
    std::function<void(FakeIo&, FakeRecorder&)> setup;
    std::vector<std::string> message;  // message, then causes
    bool stop_after;
  } cases[] = {
      {"poll",
       [](FakeIo& io, FakeRecorder&) {
         io.script.push_back({PollStep::PollError, {}});
       },
       {"failed to poll terminal events", "Input/output error (os error 5)"},
       false},
      {"read",
       [](FakeIo& io, FakeRecorder&) {
         io.script.push_back({PollStep::ReadError, {}});
       },
       {"failed to read terminal event", "Bad file descriptor (os error 9)"},
       false},
      {"poisoned at a tick",
       [](FakeIo&, FakeRecorder& r) { r.poison_at = 2; },
       {"recorder mutex was poisoned"},
       false},
      {"poisoned at the end",
       [](FakeIo& io, FakeRecorder& r) {
         // Esc ends the run in the first pass, whose tick still takes copy 1. The next copy, the
         // one for the final frame, is then the first to fail.
         io.script.push_back({PollStep::Event, key(KeyCode::Esc)});
         r.poison_at = 1;
       },
       {"recorder mutex was poisoned"},
       true},
      {"draw at a tick",
       [](FakeIo& io, FakeRecorder&) { io.fail_draw_at = 1; },
       {"failed to draw TUI", "Broken pipe (os error 32)"},
       false},
      {"draw of the final frame",
       [](FakeIo& io, FakeRecorder&) {
         // The tick of the pass that read q draws frame 0, so index 1 is the final frame.
         io.script.push_back({PollStep::Event, key(KeyCode::Char, U'q')});
         io.fail_draw_at = 1;
       },
       {"failed to draw TUI", "Broken pipe (os error 32)"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIo io;
    FakeRecorder rec;
    c.setup(io, rec);
    StopFlag stop{false};
    // There is no time limit here, so a case that neither fails nor presses a stop key would never
    // end. Ticks come at 50, 150, 250 ms: with poison_at = 2 the one at 250 ms fails.
    Status s = run_tui_loop(io, rec.source(), stop, config(std::nullopt, 100));
    ASSERT_FALSE(s.ok());
    // Flattened into one list, so that a missing, extra or reordered cause fails the comparison
    // too.
    std::vector<std::string> got{s.error().message()};
    got.insert(got.end(), s.error().causes().begin(), s.error().causes().end());
    EXPECT_EQ(got, c.message);
    // Exactly once: the error path must neither skip the restore nor repeat it.
    EXPECT_EQ(io.restores, 1);
    EXPECT_EQ(io.log.back(), "restore");
    EXPECT_EQ(stop.load(), c.stop_after) << "a failure leaves the stop flag as it was";
  }
}

// The same failures from a hung-up terminal: the user has left. The run
// stops as on a stop key (so serve saves), without another draw.
TEST(MainLoop, HungUpTerminalStopsTheRunInsteadOfFailingIt) {
  // The expected logs show that after a failed poll, read or draw the only thing left is the
  // restore. In particular the usual final frame is left out.
  const struct {
    const char* name;
    std::function<void(FakeIo&)> setup;
    std::vector<std::string> log;
  } cases[] = {
      {"poll",
       [](FakeIo& io) {
         io.script.push_back({PollStep::PollError, {}});
       },
       {"poll", "restore"}},
      {"read",
       [](FakeIo& io) {
         io.script.push_back({PollStep::ReadError, {}});
       },
       {"poll", "restore"}},
      {"draw at a tick",
       [](FakeIo& io) { io.fail_draw_at = 1; },
       {"poll", "draw", "poll", "poll", "draw", "restore"}},
      {"draw of the final frame",
       [](FakeIo& io) {
         io.script.push_back({PollStep::Event, key(KeyCode::Char, U'q')});
         io.fail_draw_at = 1;
       },
       {"poll", "draw", "draw", "restore"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIo io;
    io.failures_are_hangups = true;
    FakeRecorder rec;
    c.setup(io);
    StopFlag stop{false};
    // For the failing tick draw, the first tick is at 50 ms and the next is due at 150 ms. That
    // takes two more polls, ending at 100 and 150 ms, which gives the "poll", "poll" before the
    // second "draw" in the log.
    Status s = run_tui_loop(io, rec.source(), stop, config(std::nullopt, 100));
    EXPECT_TRUE(s.ok()) << s.error().report();
    // Set although no key was read in three of the cases: the hang-up itself counts as the stop
    // request.
    EXPECT_TRUE(stop.load());
    EXPECT_EQ(io.log, c.log);
  }
}

TEST(MainLoop, StopSetElsewhereIsSeenAtTheNextTest) {
  FakeIo io;
  FakeRecorder rec;
  StopFlag stop{false};
  CounterSource counters = [&, inner = rec.source()]() {
    // Three copies are done, so this is the tick of the fourth pass. That tick still finishes and
    // draws; the flag is seen before a fifth poll, and the final frame is the fifth.
    if (rec.copies == 3) stop.store(true);  // as an interrupt would
    return inner();
  };
  ASSERT_TRUE(run_tui_loop(io, counters, stop, config(std::nullopt, 1)).ok());
  EXPECT_EQ(io.polls, 4);
  EXPECT_EQ(io.frames.size(), 5u);
}

TEST(MainLoop, RunDeadline) {
  const float inf = std::numeric_limits<float>::infinity();
  // No value means no time limit, which differs from a deadline of zero: a run with a zero limit
  // ends before its first poll. Values that are not finite or do not fit are treated as no limit
  // rather than clamped. Fractions of a nanosecond are dropped: 1e-10 s is 0.1 ns and gives 0.
  const struct {
    std::optional<float> seconds;
    std::optional<nanoseconds> deadline;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {0.5f, nanoseconds(500'000'000)},
      {30.0f, nanoseconds(30'000'000'000)},
      {0.1f, nanoseconds(100'000'001)},  // the float nearest 0.1, to the nanosecond
      {1e-10f, nanoseconds(0)},
      {std::nanf(""), std::nullopt},
      {inf, std::nullopt},
      {18446744073709551616.0f, std::nullopt},  // 2^64 s
      {1e12f, std::nullopt},                    // beyond what a duration holds
  };
  for (const auto& c : cases) {
    // to_string keeps six decimals, so the 1e-10 case is traced as 0.000000.
    SCOPED_TRACE(c.seconds ? std::to_string(*c.seconds) : "none");
    EXPECT_EQ(run_deadline(c.seconds), c.deadline);
  }
}

TEST(MainLoop, NotANumberRunsUntilAStopKey) {
  FakeIo io;
  for (int i = 0; i < 30; ++i) io.script.push_back({PollStep::Event, key(KeyCode::Char, U'x')});
  // Needed to end the test: not-a-number sets no deadline, and once the script is empty every poll
  // would just time out. The 30 ignored keys and this one make the 31 polls.
  io.script.push_back({PollStep::Event, key(KeyCode::Esc)});
  FakeRecorder rec;
  StopFlag stop{false};
  ASSERT_TRUE(run_tui_loop(io, rec.source(), stop, config(std::nanf(""))).ok());
  EXPECT_EQ(io.polls, 31);
}

// A loop whose frames nobody sees: each poll sleeps until the next quiet
// tick or the time limit, whichever is first, instead of 50 ms slices.
class QuietIo : public FakeIo {
 public:
  // Without a value there are no ticks at all, only the final frame.
  std::optional<nanoseconds> quiet;
  // The timeouts the loop asked for, noted before the base class moves the clock by them.
  std::vector<nanoseconds> waits;

  bool shows_frames() override { return false; }
  std::optional<nanoseconds> quiet_interval() override { return quiet; }
  Result<bool> poll_event(nanoseconds timeout) override {
    waits.push_back(timeout);
    return FakeIo::poll_event(timeout);
  }
};

TEST(MainLoop, WithoutAScreenTheLoopSleepsFromTickToTick) {
  using std::chrono::seconds;
  // In the first case the first tick is due at once, hence the zero wait. Ticks follow at 0, 5 and
  // 10 s, and the last wait is cut to the 2 s left before the limit at 12 s; three ticks and the
  // final frame make four. A limit of zero ends the run without a single poll.
  const struct {
    const char* name;
    std::optional<nanoseconds> quiet;
    std::optional<float> run_seconds;
    int stop_at_copy;  // the counter copy that sets the stop flag (-1: none)
    std::vector<nanoseconds> waits;
    size_t frames;  // the final one included
  } cases[] = {
      {"ticks then the time limit",
       seconds(5),
       12.0f,
       -1,
       {nanoseconds(0), seconds(5), seconds(5), seconds(2)},
       4},
      {"no ticks: one sleep to the time limit", std::nullopt, 12.0f, -1, {seconds(12)}, 1},
      {"stopped elsewhere", seconds(5), std::nullopt, 2, {nanoseconds(0), seconds(5)}, 3},
      {"time limit before the first tick", seconds(5), 0.0f, -1, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietIo io;
    io.quiet = c.quiet;
    FakeRecorder rec;
    StopFlag stop{false};
    CounterSource counters = [&, inner = rec.source()]() {
      // copies + 1 is the number of the copy about to be taken, so -1 never matches. With 2, the
      // flag is set during the tick at 5 s, which still draws before the final frame.
      if (rec.copies + 1 == c.stop_at_copy) stop.store(true);  // as an interrupt would
      return inner();
    };
    // The 125 ms status interval has no influence here: the recorded waits follow quiet_interval
    // alone.
    ASSERT_TRUE(run_tui_loop(io, counters, stop, config(c.run_seconds, 125)).ok());
    EXPECT_TRUE(stop.load());
    EXPECT_EQ(io.waits, c.waits);
    EXPECT_EQ(io.frames.size(), c.frames);
  }
}

// The real headless io: the loop sleeps through its whole time limit unless
// the stop flag is set, and a store from another thread (the signal thread,
// a failed stream) wakes it at once.
TEST(MainLoop, HeadlessLoopWakesWhenTheStopFlagIsSet) {
  StopFlag stop{false};
  HeadlessLoopIo io(stop);
  FakeRecorder rec;
  // Written by the loop thread and read only after the join, as are the copies in `rec`, so
  // neither needs a lock.
  Status looped;
  const auto before = std::chrono::steady_clock::now();
  std::thread loop([&] { looped = run_tui_loop(io, rec.source(), stop, config(120.0f)); });
  // This may run before the loop has started or while it sleeps. Either way the result is the
  // same: one final frame and no ticks.
  stop.store(true);
  loop.join();
  EXPECT_TRUE(looped.ok());
  // Half the 120 s limit: a missed wake-up would sleep past it, while a slow machine still has
  // ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  EXPECT_EQ(rec.copies, 1) << "only the final frame's copy: no ticks";
}

// The whole loop on a real pseudo terminal: an arrow key does not stop it, q
// does, and the terminal is restored exactly once.
TEST(MainLoopPty, ArrowKeepsRunningQStops) {
  int master = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  // The child gets the slave side as its controlling terminal and as stdin, stdout and stderr; the
  // parent plays the user through `master`.
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit, so it never returns into the test runner it was forked
  // from. Exit code 11 means no terminal, 12 a failed loop or an unset stop flag.
  if (pid == 0) {
    auto terminal = TuiTerminal::enter();
    if (!terminal.ok()) _exit(11);
    StopFlag stop{false};
    CounterSource counters = [] { return Result<RingCounters>(RingCounters{100, 1, 1, 1, 0.5f}); };
    // The loop takes the terminal over and has restored it on return, so "<done>" follows the
    // restore sequences in the output.
    Status s = run_tui_loop(std::move(*terminal), counters, stop, config(std::nullopt, 20));
    (void)!write(STDOUT_FILENO, "<done>", 6);
    _exit(s.ok() && stop.load() ? 0 : 12);
  }

  // Keeps everything read so far. Each search starts from the beginning, so a marker that arrived
  // together with an earlier one is still found.
  std::string out;
  // Reads until `marker` shows up or `wait` passes; true when it showed up.
  auto read_until = [&](const std::string& marker, int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + milliseconds(wait_ms);
    while (out.find(marker) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      // Once the child is gone and its output is used up, reading the master fails on Linux, so
      // this is the normal end and not only an error.
      if (n <= 0) return out.find(marker) != std::string::npos;
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  auto type = [&](std::string_view keys) {
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  };

  EXPECT_TRUE(read_until("Counters", 30'000)) << "no dashboard drawn";
  // The up arrow starts with the same byte as the Esc key, which does stop the run, so the input
  // parser has to tell them apart.
  type("\x1b[A");
  // 300 ms covers several passes of the loop, enough for a wrongly recognized stop to show.
  EXPECT_FALSE(read_until("<done>", 300)) << "an arrow key stopped the run";
  type("q");
  if (!read_until("<done>", 30'000)) {
    ADD_FAILURE() << "q did not stop the run";
    // Without the kill, the waitpid below would block for good on a child that keeps running.
    kill(pid, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  // False for a child that was killed, whose status holds no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  // Entering the alternate screen, leaving it and showing the cursor again must each appear once;
  // a second restore would repeat the last two.
  EXPECT_EQ(count("\x1b[?1049h"), 1u);
  EXPECT_EQ(count("\x1b[?1049l"), 1u);
  EXPECT_EQ(count("\x1b[?25h"), 1u);
  // The cursor is shown again before the alternate screen is left.
  EXPECT_LT(out.find("\x1b[?25h"), out.find("\x1b[?1049l"));
}

}  // namespace
}  // namespace auralith
