// `auralith list-devices` run as a program against fake ALSA configurations.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/fake_alsa.h"

namespace auralith {
namespace {

using test::FakeAlsaSetup;
using test::FakeDevice;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

RunResult list_devices_with(const FakeAlsaSetup& setup) {
  std::string conf = test::write_fake_alsa_config(setup, test::temp_alsa_config_path());
  std::string err_path = conf + ".stderr";
  std::string cmd = "ALSA_CONFIG_PATH='" + conf + "' '" AURALITH_BINARY "' list-devices 2>'" +
                    err_path + "'";
  RunResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int raw = ::pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::stringstream err;
  err << std::ifstream(err_path).rdbuf();
  r.err = err.str();
  std::remove(err_path.c_str());
  std::remove(conf.c_str());
  return r;
}

TEST(ListDevices, ListsCapturingPcmsInOrderAndMarksTheDefault) {
  FakeDevice capture = FakeDevice::fixed("S16_LE", 48000, 2);
  FakeDevice playback_only;
  playback_only.playback_only = true;
  FakeDevice busy = capture;
  busy.open_error = 16;
  FakeDevice s24_only = FakeDevice::fixed("S24_LE", 48000, 2);
  struct Row {
    const char* name;
    FakeAlsaSetup setup;
    const char* out;
  };
  const Row rows[] = {
      {"default and extra PCMs in the fixed order",
       {capture, {{"oss", capture}, {"pulse", playback_only}, {"pipewire", s24_only}, {"jack", busy},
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
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "") << "libasound's own diagnostics must not reach stderr";
  }
}

TEST(ListDevices, UnwritableStandardOutputIsAFailure) {
  FakeAlsaSetup setup{FakeDevice::fixed("S16_LE", 48000, 2), {}};
  std::string conf = test::write_fake_alsa_config(setup, test::temp_alsa_config_path());
  std::string cmd = "ALSA_CONFIG_PATH='" + conf + "' '" AURALITH_BINARY "' list-devices 2>&1 >&-";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int raw = ::pclose(p);
  std::remove(conf.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(out.rfind("Error: failed to write device list\n", 0), 0u) << out;
  EXPECT_NE(out.find("Caused by:"), std::string::npos) << out;
}

}  // namespace
}  // namespace auralith
