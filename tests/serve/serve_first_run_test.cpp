// What a new user meets first, through the built program: a ring too big for
// the machine is refused before anything starts, an allocation that fails
// anyway is reported (not a crash), serve without a terminal says how to run
// it, and an output name with time fields gives each run its own file.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fake_alsa.h"
#include "serve/serve_session.h"
#include "serve/test_support.h"
#include "support/run_program.h"

namespace auralith::testing {
namespace {

using ::testing::MatchesRegex;

// A headless serve on silence (no ALSA device), in a scratch directory with
// no controlling terminal, as a service manager would start it.
struct SilentServe {
  TempDir dir;
  std::string alsa_config = test::write_fake_alsa_config({}, dir.file("no-devices.conf"));
  uint16_t port = free_port();

  RunOptions options(std::vector<std::string> extra) const {
    RunOptions o;
    o.args = {"serve", "--headless", "--listen", "127.0.0.1:" + std::to_string(port)};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = {"ALSA_CONFIG_PATH=" + alsa_config, "HOME=" + dir.path()};
    o.cwd = dir.path();
    o.new_session = true;
    return o;
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

// The silence fallback records 1 channel at 24000 Hz in 16 bits: 2.88 MB a
// minute.
TEST(FirstRun, ARingTooBigForMemoryOrDiskIsRefusedBeforeAnythingStarts) {
  SilentServe serve;
  RunResult memory = run_program(serve.options({"--ring-minutes", "100000000"}));
  EXPECT_EQ(memory.status, 1);
  EXPECT_EQ(memory.out, "");
  EXPECT_THAT(memory.err,
              MatchesRegex("Error: a 100000000-minute ring of 1ch / 24000 Hz / i16 needs 288\\.0 "
                           "TB; this machine has [0-9]+\\.[0-9] [kMGT]B of memory: use a shorter "
                           "ring or --ring-file\n"));

  RunResult disk = run_program(
      serve.options({"--ring-minutes", "10000000", "--ring-file", serve.dir.file("ring")}));
  EXPECT_EQ(disk.status, 1);
  EXPECT_THAT(disk.err,
              MatchesRegex("Error: a 10000000-minute ring of 1ch / 24000 Hz / i16 needs 28\\.8 TB; "
                           "the file system of " +
                           serve.dir.file("ring") +
                           " has [0-9]+(\\.[0-9])? [kMGT]?B free: use a shorter ring or a ring "
                           "file on a larger disk\n"));
  // Nothing was started: no ring file, no output.
  EXPECT_THAT(serve.entries(), ::testing::ElementsAre("no-devices.conf"));
}

// An allocation that fails for another reason than the machine's size (here
// an address-space limit below the ring) ends in a report and status 1, not
// an abort. Sanitizers reserve more address space than any such limit.
TEST(FirstRun, AnAllocationThatFailsIsReportedNotACrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds cannot run under an address-space limit";
#else
  const uint64_t memory = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                          static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // 400 minutes: 1.15 GB, under the machine's memory, over a 1 GiB limit.
  if (memory < (3ull << 30)) GTEST_SKIP() << "the 1.15 GB ring would not pass the memory check";
  SilentServe serve;
  RunOptions o = serve.options({"--ring-minutes", "400"});
  o.program = "/bin/sh";
  o.args.insert(o.args.begin(), {"-c", "ulimit -v 1048576 && exec \"$0\" \"$@\"", AURALITH_BINARY});
  RunResult r = run_program(o);
  EXPECT_EQ(r.signal, 0) << "ended by a signal";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: out of memory\n\nCaused by:\n    std::bad_alloc\n");
#endif
}

TEST(FirstRun, ServeWithoutATerminalSaysToRunItHeadless) {
  SilentServe serve;
  RunOptions o = serve.options({"--ring-minutes", "1"});
  o.args.erase(o.args.begin() + 1);  // no --headless
  RunResult r = run_program(o);      // standard input /dev/null, output a pipe
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, MatchesRegex("Error: failed to enable raw mode\n\nCaused by:\n    "
                                  "Inappropriate ioctl for device \\(os error 25\\)\n\n"
                                  "\\(no terminal: run `auralith serve --headless`\\)\n"));
}

// On a terminal the dashboard's console gives the page's address.
TEST(FirstRun, TheDashboardGivesThePagesAddress) {
  ServeSession session;
  PtyProcess& p = session.start({"--ring-minutes", "1"});
  ASSERT_TRUE(session.wait_for_dashboard("silence-fallback")) << p.screen_text() << p.stderr_text();
  EXPECT_TRUE(
      p.wait_for_screen("Page open http://" + session.listen() + "/ in a browser", kPatience))
      << p.screen_text();
  p.send("q");
  std::optional<ExitInfo> exit = p.wait_exit(kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
}

// The fields are filled when the save begins, in UTC; the Final line names
// the file written.
TEST(FirstRun, OutputTimeFieldsNameEachRunsFile) {
  SilentServe serve;
  const auto before = std::chrono::system_clock::now();
  RunResult r = run_program(serve.options({"--ring-minutes", "1", "--run-seconds", "0.5",
                                           "--output", "capture-%Y%m%dT%H%M%SZ-%s.wav"}));
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  std::string saved;
  for (const std::string& name : serve.entries()) {
    if (name.starts_with("capture-")) saved = name;
  }
  ASSERT_TRUE(std::regex_match(saved, m, std::regex(R"(capture-(\d{8}T\d{6}Z)-(\d+)\.wav)")))
      << saved;
  const long long unix_seconds = std::stoll(m[2].str());
  EXPECT_GE(unix_seconds,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(unix_seconds,
            std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  EXPECT_EQ(m[1].str(), stamp);
  EXPECT_THAT(r.out, ::testing::HasSubstr(saved)) << "the Final line names the file";
  EXPECT_GT(std::filesystem::file_size(serve.dir.file(saved)), 44u);
}

}  // namespace
}  // namespace auralith::testing
