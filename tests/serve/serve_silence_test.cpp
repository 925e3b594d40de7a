// auralith serve on the silence fallback (ALSA has no device at all), driven
// through a real pseudo terminal and a real HTTP socket.

#include <signal.h>

#include <cstdio>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "serve/serve_session.h"
#include "support/run_program.h"

namespace auralith::testing {
namespace {

constexpr char kEnterAltScreen[] = "\x1b[?1049h";
constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kLeaveAltScreen[] = "\x1b[?1049l";

// The terminal comes back before anything else is printed: cursor shown,
// then the main screen, then the Final line (when there is one).
void expect_terminal_restored_before(const std::string& screen, const std::string& later) {
  size_t show = screen.rfind(kShowCursor);
  size_t leave = screen.rfind(kLeaveAltScreen);
  ASSERT_NE(show, std::string::npos);
  ASSERT_NE(leave, std::string::npos);
  EXPECT_LT(show, leave);
  if (!later.empty()) {
    size_t at = screen.find(later);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, leave);
  }
}

struct StopCase {
  const char* name;
  std::vector<std::string> options;
  std::function<void(PtyProcess&)> stop;
  unsigned rate;
  unsigned channels;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SilenceRun : public ::testing::TestWithParam<StopCase> {};

TEST_P(SilenceRun, ShowsServesStopsAndSavesTheSilence) {
  const StopCase& c = GetParam();
  ServeSession session;
  PtyProcess& p = session.start(c.options);

  ASSERT_TRUE(session.wait_for_dashboard("silence-fallback")) << p.screen_text() << p.stderr_text();
  for (const char* panel : {"Transport", "Ring Fill", "Signal", "Peak Trace", "Counters",
                            "Local Access", "Console", "no live mic backend :: "}) {
    EXPECT_TRUE(p.wait_for_screen(panel, kPatience)) << panel;
  }

  if (c.options.empty() || c.options[0] != "--run-seconds") {
    std::optional<HttpReply> status = http_get(session.port(), "/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status, 200);
    std::string prefix =
        "{\"source\":\"silence-fallback\",\"sample_rate\":" + std::to_string(c.rate) +
        ",\"channels\":" + std::to_string(c.channels) + ",\"sample_format\":\"i16\",";
    EXPECT_EQ(status->body.substr(0, prefix.size()), prefix) << status->body;
  }

  c.stop(p);
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value()) << "still running";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0) << p.stderr_text();
  EXPECT_EQ(p.stderr_text(), "");

  std::optional<FinalLine> final_line = find_final_line(p.screen());
  ASSERT_TRUE(final_line.has_value()) << p.screen_text();
  EXPECT_EQ(final_line->source, "silence-fallback");
  EXPECT_EQ(final_line->output, "capture.wav");
  EXPECT_EQ(final_line->wraps, 0u);
  expect_terminal_restored_before(p.screen(), "Final: ");

  // The saved file, read by another program, agrees with the Final line.
  std::optional<DecodedWav> wav = decode_wav_with_sox(session.dir().file("capture.wav"));
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->channels, c.channels);
  EXPECT_EQ(wav->rate, c.rate);
  EXPECT_EQ(wav->encoding, "16-bit Signed Integer PCM");
  size_t samples = wav->samples.size() / 2;
  ASSERT_GT(samples, 0u);
  EXPECT_EQ(samples % c.channels, 0u);
  EXPECT_EQ(wav->samples, std::string(wav->samples.size(), '\0'));
  EXPECT_EQ(final_line->head, samples);  // no wrap: head is the count stored
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f",
                static_cast<double>(samples / c.channels) / static_cast<double>(c.rate));
  EXPECT_EQ(final_line->saved, seconds);
}

INSTANTIATE_TEST_SUITE_P(
    StopWays, SilenceRun,
    ::testing::Values(StopCase{"q", {}, [](PtyProcess& p) { p.send("q"); }, 24000, 1},
                      StopCase{"esc",
                               {"--fallback-sample-rate", "8000", "--fallback-channels", "2"},
                               [](PtyProcess& p) { p.send("\x1b"); },
                               8000,
                               2},
                      StopCase{"sigint", {}, [](PtyProcess& p) { p.signal(SIGINT); }, 24000, 1},
                      // Raw mode turns a typed Ctrl-C into a key; it stops the run as the
                      // screen promises.
                      StopCase{"typed_ctrl_c", {}, [](PtyProcess& p) { p.send("\x03"); }, 24000, 1},
                      // Interrupts keep coming while the run shuts down and saves: they
                      // only set the already-set stop flag and never end the process.
                      StopCase{"q_then_interrupts_during_save",
                               {},
                               [](PtyProcess& p) {
                                 p.send("q");
                                 for (int i = 0; i < 40; ++i) {
                                   p.signal(SIGINT);
                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 }
                               },
                               24000,
                               1},
                      StopCase{
                          "run_seconds", {"--run-seconds", "0.5"}, [](PtyProcess&) {}, 24000, 1},
                      // A ring whose full image passes 4 GiB (an hour of 8-channel audio at
                      // 192 kHz) starts, records and saves: the file turns RF64 only once
                      // it would not fit, so this short run still writes a plain WAV.
                      StopCase{"ring_past_4gib",
                               {"--run-seconds", "0.5", "--fallback-sample-rate", "192000",
                                "--fallback-channels", "8", "--ring-minutes", "60"},
                               [](PtyProcess&) {},
                               192000,
                               8}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST(SilenceRunFailure, PortInUseFailsBeforeTheTerminalIsTouched) {
  PortHolder taken;
  ServeSession session;
  session.set_listen("127.0.0.1:" + std::to_string(taken.port()));
  PtyProcess& p = session.start();
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 1);
  EXPECT_EQ(p.stderr_text().rfind("Error: failed to bind HTTP server: ", 0), 0u) << p.stderr_text();
  EXPECT_EQ(p.screen().find(kEnterAltScreen), std::string::npos);
  EXPECT_EQ(p.screen().find("Final:"), std::string::npos);
}

// Without a terminal the run fails at the dashboard, after capture and API
// have started; the process must still end at once rather than wait for
// threads that only stop on a stop flag nobody sets.
TEST(SilenceRunFailure, NoTerminalFailsPromptlyWithThreadsStillRunning) {
  ServeSession session;
  RunResult r = run_program({.args = {"serve", "--listen", session.listen()},
                             .env = {"ALSA_CONFIG_PATH=no-devices.conf"},
                             .cwd = session.dir().path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: failed to enable raw mode\n\nCaused by:\n", 0), 0u) << r.err;
  EXPECT_FALSE(file_exists(session.dir().file("capture.wav")));
}

TEST(SilenceRunFailure, OptionChecksComeFirstAndInOrder) {
  struct Case {
    std::vector<std::string> options;
    const char* message;
  };
  const Case cases[] = {
      {{"--ring-minutes", "0"}, "--ring-minutes must be greater than zero"},
      {{"--ring-minutes", "-1"}, "--ring-minutes must be greater than zero"},
      {{"--run-seconds", "0"}, "--run-seconds must be greater than zero"},
      {{"--status-ms", "0"}, "--status-ms must be greater than zero"},
      {{"--fallback-sample-rate", "0"}, "--fallback-sample-rate must be greater than zero"},
      {{"--fallback-channels", "0"}, "--fallback-channels must be greater than zero"},
      {{"--fallback-channels", "0", "--status-ms", "0", "--run-seconds", "-2"},
       "--run-seconds must be greater than zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ServeSession session;
    PtyProcess& p = session.start(c.options);
    std::optional<ExitInfo> end = p.wait_exit(kPatience);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 1);
    EXPECT_EQ(p.stderr_text(), std::string("Error: ") + c.message + "\n");
    EXPECT_EQ(p.screen(), "");
  }
}

}  // namespace
}  // namespace auralith::testing
