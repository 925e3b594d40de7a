// `auralith list-devices` run as a program against fake ALSA configurations.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fixtures/fake_alsa.h"
#include "support/run_program.h"

namespace auralith {
namespace {

using test::FakeAlsaSetup;
using test::FakeDevice;

using testing::RunResult;

// Hands one fake setup to a run of the program: the setup becomes a temporary configuration file,
// which the child finds through ALSA_CONFIG_PATH. The tests then judge only what a caller of the
// program would see: exit status, signal and the two output streams.
RunResult list_devices_with(const FakeAlsaSetup& setup,
                            testing::StdoutMode stdout_mode = testing::StdoutMode::kCaptured) {
  std::string conf = test::write_fake_alsa_config(setup, test::temp_alsa_config_path());
  RunResult r = testing::run_program(
      {.args = {"list-devices"}, .env = {"ALSA_CONFIG_PATH=" + conf}, .stdout_mode = stdout_mode});
  // Removed only once the run is over, because the program reads the file while it runs.
  std::remove(conf.c_str());
  return r;
}

TEST(ListDevices, ListsCapturingPcmsInOrderAndMarksTheDefault) {
  FakeDevice capture = FakeDevice::fixed("S16_LE", 48000, 2);
  FakeDevice playback_only;
  playback_only.playback_only = true;
  FakeDevice busy = capture;
  // Otherwise a copy of the capturing device, so only the failed open can keep it off the list.
  busy.open_error = 16;
  FakeDevice s24_only = FakeDevice::fixed("S24_LE", 48000, 2);
  struct Row {
    const char* name;
    FakeAlsaSetup setup;
    const char* out;
  };
  // The first row declares oss before pipewire but expects pipewire first, so the order does not
  // come from the configuration. "other" can capture and is still left out, while an S24_LE device
  // is listed like the rest.
  const Row rows[] = {
      {"default and extra PCMs in the fixed order",
       {capture,
        {{"oss", capture},
         {"pulse", playback_only},
         {"pipewire", s24_only},
         {"jack", busy},
         {"other", capture}}},
       "default (default)\npipewire\noss\n"},
      {"only non-default PCMs", {std::nullopt, {{"pulse", capture}}}, "pulse\n"},
      {"playback-only default", {playback_only, {}}, "(no input devices found)\n"},
      {"busy default", {busy, {}}, "(no input devices found)\n"},
      {"no ALSA configuration at all", {}, "(no input devices found)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = list_devices_with(row.setup);
    // Finding no device is also a success, told on standard output.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "") << "libasound's own diagnostics must not reach stderr";
  }
}

TEST(ListDevices, UnwritableStandardOutputIsAFailure) {
  RunResult r =
      list_devices_with({FakeDevice::fixed("S16_LE", 48000, 2), {}}, testing::StdoutMode::kClosed);
  ASSERT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  // rfind from position 0 matches only at the start, so nothing may be printed ahead of the error
  // line.
  EXPECT_EQ(r.err.rfind("Error: failed to write device list\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Caused by:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace auralith
