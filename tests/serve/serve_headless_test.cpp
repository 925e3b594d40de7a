// auralith serve --headless: no terminal anywhere (a session of its own,
// standard streams that are not terminals), as a service manager or a script
// starts it. It records, answers the API, stops on SIGTERM and saves; with
// NOTIFY_SOCKET set it tells the service manager when it is ready and when it
// stops.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/fake_alsa.h"
#include "serve/serve_session.h"
#include "support/run_program.h"

namespace auralith::testing {
namespace {

// Waits for the end of `pid`; the exit status, or -1 after a signal or when
// it is still running at the deadline (it is then killed).
int wait_for_exit(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "still running; killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct HeadlessRun {
  ServeSession session;  // its scratch directory, port and ALSA configuration only
  std::string alsa_config;

  explicit HeadlessRun(const test::FakeDevice& device)
      : alsa_config(test::write_fake_alsa_config({device, {}}, session.dir().file("fake.conf"))) {}

  RunOptions options(std::vector<std::string> extra_env = {}) const {
    RunOptions o;
    o.args = {"serve", "--headless", "--listen", session.listen(), "--ring-minutes", "1"};
    o.env = {"ALSA_CONFIG_PATH=" + alsa_config, "HOME=" + session.dir().path()};
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.cwd = session.dir().path();
    o.new_session = true;  // no controlling terminal
    return o;
  }
};

TEST(Headless, RunsWithoutAnyTerminalAnswersTheApiStopsOnSigtermAndSaves) {
  HeadlessRun run(test::FakeDevice::fixed("S16_LE", 48000, 2));
  pid_t pid = start_program(run.options());  // standard streams: /dev/null
  ASSERT_TRUE(wait_for_samples(run.session.port()));
  std::optional<HttpReply> status = http_get(run.session.port(), "/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(
      status->body.rfind("{\"source\":\"mic:default\",\"sample_rate\":48000,\"channels\":2,", 0),
      0u)
      << status->body;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(pid), 0);
  EXPECT_GT(expect_counter_from_start(run.session.dir().file("capture.wav"), 2), 0u);
}

// Through the real sd_notify to a socket of the test's own. READY=1 comes
// once the API answers; STOPPING=1 when SIGTERM begins the shutdown, before
// the save. Standard error carries the start line, one line per recovered
// overrun and the line saying why the run stopped; standard output the Final
// line.
TEST(Headless, TellsTheServiceManagerAndLogsPlainLines) {
  test::FakeDevice device = test::FakeDevice::fixed("S16_LE", 48000, 2);
  device.overrun_at = 9600;  // 200 ms in, the device stalls for 600 ms
  device.overrun_stall_ms = 600;
  HeadlessRun run(device);
  NotifySocket notify(run.session.dir().file("notify"));
  RunOptions options = run.options({"NOTIFY_SOCKET=" + notify.path()});
  options.out_file = run.session.dir().file("out.txt");
  options.err_file = run.session.dir().file("err.txt");
  pid_t pid = start_program(options);

  EXPECT_EQ(notify.receive(static_cast<int>(kPatience.count())), "READY=1");
  std::optional<HttpReply> status = http_get(run.session.port(), "/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, 200);
  std::optional<std::string> line = notify.receive(static_cast<int>(kPatience.count()));
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(
      std::regex_match(*line, std::regex(R"(STATUS=mic:default: \d+\.\d s buffered of 60\.0 s)")))
      << *line;

  // Past the overrun, so its line has been written.
  ASSERT_TRUE(wait_for_samples(run.session.port(), 2 * 48000 * 2));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (;;) {
    line = notify.receive(static_cast<int>(kPatience.count()));
    ASSERT_TRUE(line.has_value()) << "no STOPPING=1";
    if (*line == "STOPPING=1") break;
    EXPECT_EQ(line->rfind("STATUS=", 0), 0u) << *line;
  }
  EXPECT_EQ(wait_for_exit(pid), 0);

  const std::string err = read_file(options.err_file);
  EXPECT_TRUE(std::regex_match(
      err, std::regex("recording: source=mic:default \\(default input device active :: [^)]*\\) "
                      "\\| 2ch / 48000 Hz / i16 \\| api=http://" +
                      run.session.listen() + " \\| page=http://" + run.session.listen() +
                      "/ \\| ring=1 min \\| ring file=none\n"
                      "overrun recovered: \\d+ frames \\(0\\.\\d{3} s\\) of silence stand in for "
                      "the lost audio\n"
                      "stopped: signal SIGTERM\n")))
      << err;
  std::optional<FinalLine> final_line = find_final_line(read_file(options.out_file));
  ASSERT_TRUE(final_line.has_value()) << read_file(options.out_file);
  EXPECT_EQ(final_line->output, "capture.wav");
}

// --reconnect: the device vanishes 0.5 s in and is back a second later. The
// run goes on, logs both moments, and the saved ring holds the device's
// samples exactly, before and after, with the outage as silence in between
// at the length the clock says.
TEST(Headless, ReconnectRidesOutAnUnplugAndLogsIt) {
  test::FakeDevice device = test::FakeDevice::fixed("S16_LE", 48000, 2);
  device.gone_after = 24000;
  device.gone_for_ms = 1000;
  HeadlessRun run(device);
  RunOptions options = run.options();
  options.args.push_back("--reconnect");
  options.err_file = run.session.dir().file("err.txt");
  pid_t pid = start_program(options);
  // Well past the outage and the next retry after the device is back. The
  // silence for an outage is written as it goes, so the gap on record is
  // whole only once the device is back, which the log says.
  ASSERT_TRUE(wait_for_samples(run.session.port(), 3 * 48000 * 2));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (read_file(options.err_file).find("device back:") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(options.err_file);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::optional<HttpReply> gaps = http_get(run.session.port(), "/gaps");
  // And some of the device's audio after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(gaps.has_value());
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(pid), 0);

  const std::string err = read_file(options.err_file);
  EXPECT_TRUE(std::regex_search(
      err, std::regex("\ndevice lost: mic:default; recording silence, reopening every second\n"
                      "device back: mic:default; \\d+ frames \\((1|2)\\.\\d{3} s\\) of silence "
                      "stand in for the outage\n"
                      "stopped: signal SIGTERM\n$")))
      << err;

  std::optional<DecodedWav> wav = decode_wav_with_sox(run.session.dir().file("capture.wav"));
  ASSERT_TRUE(wav.has_value());
  std::vector<int16_t> s(wav->samples.size() / 2);
  std::memcpy(s.data(), wav->samples.data(), s.size() * 2);
  auto counter = [](size_t k) { return static_cast<int16_t>(static_cast<uint16_t>(k)); };
  size_t i = 0;
  while (i < s.size() && s[i] == counter(i)) ++i;
  const size_t gap_start = i;
  while (i < s.size() && s[i] == 0) ++i;
  const size_t gap_end = i;
  ASSERT_GE(gap_start, 2u * 12000) << "the device's first samples";
  // At least the second the device was away, in whole frames.
  EXPECT_GE(gap_end - gap_start, 2u * 48000);
  EXPECT_EQ((gap_end - gap_start) % 2, 0u);
  ASSERT_LT(gap_end + 2 * 24000, s.size()) << "capture did not resume";
  // The outage is the one gap on record, where the silence is in the file.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(gaps->body, m,
                               std::regex(R"(\[\{"position":(\d+),"samples":(\d+),"seconds":[^,]+,)"
                                          R"("cause":"device_lost","time":"[^"]+"\}\])")))
      << gaps->body;
  EXPECT_EQ(std::stoull(m[1].str()), gap_start);
  EXPECT_EQ(std::stoull(m[2].str()), gap_end - gap_start);
  // After the gap the counter runs on without a break, and each sample sits
  // where the wall clock puts it (the counter follows the clock): within
  // 50 ms, modulo the 16-bit wrap.
  for (size_t j = gap_end; j < s.size(); ++j) {
    const int drift = static_cast<int16_t>(static_cast<uint16_t>(s[j]) - static_cast<uint16_t>(j));
    ASSERT_LE(std::abs(drift), 2 * 2400) << "sample " << j;
    if (j + 1 < s.size()) {
      ASSERT_EQ(s[j + 1], counter(static_cast<uint16_t>(s[j]) + 1)) << j;
    }
  }
}

}  // namespace
}  // namespace auralith::testing
