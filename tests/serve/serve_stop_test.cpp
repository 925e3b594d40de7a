// Every way a user stops auralith serve ends the same way: the terminal is
// given back, the whole ring is saved, sample for sample, and the run ends
// with status 0. A failing main loop still saves before it reports.

#include <signal.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/fake_alsa.h"
#include "serve/serve_session.h"

namespace auralith::testing {
namespace {

constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kLeaveAltScreen[] = "\x1b[?1049l";

// A session recording the fake device's counter signal, S16 stereo at 48 kHz,
// into a ring far longer than the test runs, so nothing is overwritten.
void use_counter_device(ServeSession& session) {
  session.set_alsa_config(test::write_fake_alsa_config(
      {test::FakeDevice::fixed("S16_LE", 48000, 2), {}}, session.dir().file("fake.conf")));
}

struct StopCause {
  const char* name;
  std::function<void(PtyProcess&)> stop;
  bool terminal_remains;  // false: it was hung up, nothing more is seen
};

void PrintTo(const StopCause& c, std::ostream* os) { *os << c.name; }

class StopCauses : public ::testing::TestWithParam<StopCause> {};

TEST_P(StopCauses, SaveEveryCapturedSampleAndEndWithStatusZero) {
  const StopCause& c = GetParam();
  ServeSession session;
  use_counter_device(session);
  PtyProcess& p = session.start({"--ring-minutes", "1"});
  ASSERT_TRUE(session.wait_for_dashboard("mic:default")) << p.screen_text() << p.stderr_text();
  ASSERT_TRUE(wait_for_samples(session.port()));

  c.stop(p);
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value()) << "still running";
  ASSERT_TRUE(end->exited) << "ended by signal " << end->signal;
  EXPECT_EQ(end->code, 0) << p.stderr_text();
  EXPECT_EQ(p.stderr_text(), "");

  size_t saved = expect_counter_from_start(session.dir().file("capture.wav"), 2);
  EXPECT_GT(saved, 0u);
  if (c.terminal_remains) {
    std::optional<FinalLine> final_line = find_final_line(p.screen());
    ASSERT_TRUE(final_line.has_value()) << p.screen();
    EXPECT_EQ(final_line->head, saved);
    EXPECT_EQ(final_line->output, "capture.wav");
    // Cursor shown, then the main screen, then the Final line.
    size_t show = p.screen().rfind(kShowCursor);
    size_t leave = p.screen().rfind(kLeaveAltScreen);
    ASSERT_NE(leave, std::string::npos);
    EXPECT_LT(show, leave);
    EXPECT_GT(p.screen().find("Final: "), leave);
  }
  // No temporary file of the save is left behind, whatever came during it.
  EXPECT_EQ(names_in(session.dir().path()),
            (std::vector<std::string>{"capture.wav", "fake.conf", "no-devices.conf"}));
}

void signal_now(PtyProcess& p, int sig) { p.signal(sig); }

INSTANTIATE_TEST_SUITE_P(
    Serve, StopCauses,
    ::testing::Values(StopCause{"sigterm", [](PtyProcess& p) { signal_now(p, SIGTERM); }, true},
                      // SIGHUP alone, the terminal still there: restored as for any stop.
                      StopCause{"sighup", [](PtyProcess& p) { signal_now(p, SIGHUP); }, true},
                      StopCause{"sigquit", [](PtyProcess& p) { signal_now(p, SIGQUIT); }, true},
                      StopCause{"typed_ctrl_c", [](PtyProcess& p) { p.send("\x03"); }, true},
                      // The terminal window closes: the kernel hangs the terminal up and
                      // sends SIGHUP; restoring it and the Final line have nowhere to go.
                      StopCause{"hang_up", [](PtyProcess& p) { p.hang_up(); }, false},
                      // Stop signals keep coming while the ring is saved: they only set the
                      // stop flag again, and never cut the save short.
                      StopCause{"sigterm_then_more_during_the_save",
                                [](PtyProcess& p) {
                                  for (int i = 0; i < 40; ++i) {
                                    p.signal(i % 2 == 0 ? SIGTERM : SIGHUP);
                                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                  }
                                },
                                true}),
    [](const ::testing::TestParamInfo<StopCause>& info) { return std::string(info.param.name); });

// The dashboard's own terminal goes away while the input terminal stays: the
// loop fails to draw. The ring is saved all the same, then the failure is
// reported with status 1. (The Final line went to the lost terminal.)
TEST(FailingMainLoop, SavesTheRingThenReportsTheFailure) {
  ServeSession session;
  use_counter_device(session);
  PtyProcess& p = session.start_with({"--ring-minutes", "1"}, /*output_on_second_terminal=*/true);
  ASSERT_TRUE(session.wait_for_dashboard("mic:default")) << p.screen_text() << p.stderr_text();
  ASSERT_TRUE(wait_for_samples(session.port()));

  p.hang_up_output();
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value()) << "still running";
  ASSERT_TRUE(end->exited) << "ended by signal " << end->signal;
  EXPECT_EQ(end->code, 1);
  EXPECT_EQ(p.stderr_text(),
            "Error: failed to draw TUI\n\nCaused by:\n    Input/output error (os error 5)\n");
  EXPECT_GT(expect_counter_from_start(session.dir().file("capture.wav"), 2), 0u);
}

}  // namespace
}  // namespace auralith::testing
