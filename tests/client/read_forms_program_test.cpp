// `auralith read` by position, by duration and by clock, through the built
// program, against the built `auralith serve` recording the fake ALSA
// device's counter signal (interleaved sample k holds k, wrapping in 16
// bits): the saved bytes say exactly which samples the window holds.

#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/status_command.h"
#include "core/wall_time.h"
#include "fixtures/fake_alsa.h"
#include "support/run_program.h"
#include "test_support.h"

namespace auralith {
namespace {

using testing::read_file;
using testing::run_program;
using testing::RunResult;
using testing::TempDir;

constexpr uint64_t kRate = 48000;
constexpr uint64_t kChannels = 2;
constexpr uint64_t kSamplesPerSecond = kRate * kChannels;
constexpr size_t kWavHeader = 44;  // 16-bit PCM

// `serve --headless` on the fake device, stopped with SIGTERM at the end.
class ServeProcess {
 public:
  explicit ServeProcess(const TempDir& dir) : port_(testing::free_port()) {
    const std::string config = test::write_fake_alsa_config(
        {test::FakeDevice::fixed("S16_LE", kRate, kChannels), {}}, dir / "fake.conf");
    testing::RunOptions o;
    o.args = {"serve",          "--headless", "--listen", "127.0.0.1:" + std::to_string(port_),
              "--ring-minutes", "1"};
    o.env = {"ALSA_CONFIG_PATH=" + config, "HOME=" + dir.path().string()};
    o.cwd = dir.path();
    o.new_session = true;
    pid_ = testing::start_program(o);
  }
  ~ServeProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The service's sample count once it has recorded at least `samples`; 0
  // when it does not get there in time.
  uint64_t wait_for_total(uint64_t samples) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      Result<StatusPayload> s = fetch_status(base_url());
      if (s.ok() && s->total_written >= samples) return s->total_written;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

std::vector<int16_t> samples_of(std::string_view bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

int16_t counter_at(uint64_t position) { return static_cast<int16_t>(position & 0xffff); }

// Positions in `s` where the counter does not go on by one.
std::vector<size_t> breaks_in(const std::vector<int16_t>& s) {
  std::vector<size_t> out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] != static_cast<int16_t>(static_cast<uint16_t>(s[i - 1]) + 1)) out.push_back(i);
  }
  return out;
}

class ReadFormsProgram : public ::testing::Test {
 protected:
  // Runs `auralith read --server <service> <words>` in the scratch directory
  // and expects its one result line for `output`; returns the saved bytes.
  std::string read(std::vector<std::string> words, const std::string& output) {
    words.insert(words.begin(), {"read", "--server", serve.base_url(), "--output", output});
    RunResult r = run_program({.args = words, .cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(words) << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    const std::string bytes = read_file(dir / output);
    EXPECT_EQ(r.out, "saved " + std::to_string(bytes.size()) + " bytes to " + output + "\n");
    return bytes;
  }

  TempDir dir;
  ServeProcess serve{dir};
};

TEST_F(ReadFormsProgram, ByPositionTheSavedSamplesAreThoseAtThatPosition) {
  const uint64_t total = serve.wait_for_total(2 * kSamplesPerSecond);
  ASSERT_GT(total, 0u) << "the service did not record";
  const uint64_t start = (total - kSamplesPerSecond) / kChannels * kChannels;

  // A count, raw: exactly the counter from `start` on.
  std::vector<int16_t> counted = samples_of(
      read({"--start", std::to_string(start), "--count-samples", "9600", "--format", "raw"},
           "counted.raw"));
  ASSERT_EQ(counted.size(), 9600u);
  EXPECT_EQ(counted.front(), counter_at(start));
  EXPECT_EQ(breaks_in(counted), std::vector<size_t>{});

  // A duration, as WAV: 0.1 s is 4800 frames.
  const std::string wav = read({"--start", std::to_string(start), "--seconds", "0.1"}, "d.wav");
  ASSERT_EQ(wav.size(), kWavHeader + 9600u * 2);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(samples_of(std::string_view(wav).substr(kWavHeader)), counted);

  // Neither: up to the head, whole frames, and the next piece by position
  // follows it with no sample missing or repeated.
  std::vector<int16_t> to_head =
      samples_of(read({"--start", std::to_string(start), "--format", "raw"}, "head.raw"));
  ASSERT_GE(to_head.size(), kSamplesPerSecond);
  EXPECT_EQ(to_head.size() % kChannels, 0u);
  EXPECT_EQ(to_head.front(), counter_at(start));
  EXPECT_EQ(breaks_in(to_head), std::vector<size_t>{});
  const uint64_t next = start + to_head.size();
  ASSERT_GT(serve.wait_for_total(next + 9600), 0u);
  std::vector<int16_t> following = samples_of(read(
      {"--start", std::to_string(next), "--count-samples", "9600", "--format", "raw"}, "next.raw"));
  ASSERT_EQ(following.size(), 9600u);
  EXPECT_EQ(following.front(), static_cast<int16_t>(static_cast<uint16_t>(to_head.back()) + 1));
}

TEST_F(ReadFormsProgram, BySecondsAndByClockTheWindowHasItsLengthInWholeFrames) {
  ASSERT_GT(serve.wait_for_total(3 * kSamplesPerSecond), 0u) << "the service did not record";

  // 0.25 s back from the head: 12000 frames.
  const std::string wav = read({"--seconds", "0.25"}, "last.wav");
  ASSERT_EQ(wav.size(), kWavHeader + 24000u * 2);
  EXPECT_EQ(breaks_in(samples_of(std::string_view(wav).substr(kWavHeader))), std::vector<size_t>{});
  // The length is that of --seconds wherever the window ends; a length of
  // just over half a frame rounds to one whole frame.
  EXPECT_EQ(
      read({"--seconds", "0.5", "--end-back-seconds", "0.333333333", "--format", "raw"}, "mid.raw")
          .size(),
      24000u * 2 * 2);
  EXPECT_EQ(read({"--seconds", "0.0000105", "--format", "raw"}, "one.raw").size(), 2u * 2);

  // A second of wall-clock time ending a second ago: the start written with
  // an offset (its '+' must not arrive as a space), the end in Unix seconds.
  const UnixNanos now = realtime_now();
  std::string from = format_rfc3339_micros(now - 2 * kNanosPerSecond + 3600 * kNanosPerSecond);
  from.replace(from.size() - 1, 1, "+01:00");
  const UnixNanos end = now - kNanosPerSecond;
  const std::string to = fmt::format("{}.{:09}", end / kNanosPerSecond, end % kNanosPerSecond);
  std::vector<int16_t> clocked =
      samples_of(read({"--from", from, "--to", to, "--format", "raw"}, "clock.raw"));
  EXPECT_EQ(clocked.size() % kChannels, 0u);
  EXPECT_NEAR(static_cast<double>(clocked.size()), static_cast<double>(kSamplesPerSecond),
              kSamplesPerSecond * 0.01);
  EXPECT_EQ(breaks_in(clocked), std::vector<size_t>{});
}

// Positions the service cannot serve are its refusals, reported as before
// and ended by the service's reason, with nothing saved: one past the head
// (416), one off the frame grid (400).
TEST_F(ReadFormsProgram, PositionsTheServiceRefusesAreReportedAndNothingIsSaved) {
  const uint64_t total = serve.wait_for_total(kSamplesPerSecond);
  ASSERT_GT(total, 0u) << "the service did not record";
  struct Case {
    std::string start;
    std::string status;
    std::string reason;
  } cases[] = {
      {std::to_string(total + 600 * kSamplesPerSecond), "416 Range Not Satisfiable",
       "requested window ends after the newest sample; the next position is "},
      {"1", "400 Bad Request", "start is not on a frame boundary"},
  };
  for (const Case& c : cases) {
    RunResult r = run_program(
        {.args = {"read", "--server", serve.base_url(), "--start", c.start, "--count-samples", "2"},
         .cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith(
                           "Error: recorder service returned an error\n\nCaused by:\n"
                           "    HTTP status client error (" +
                           c.status + ") for url (" + serve.base_url() + "/read?start=" + c.start +
                           "&count_samples=2&format=wav)\n\nhint: the service says: " + c.reason));
    EXPECT_FALSE(std::filesystem::exists(dir / "slice.wav"));
  }
}

}  // namespace
}  // namespace auralith
