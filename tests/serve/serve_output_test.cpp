// Where serve's recording goes: an output that cannot be written is refused
// before anything is recorded, an existing file is left alone until the final
// save replaces it, and a save that fails at the end (the disk filled up)
// puts the audio into a rescue file instead of dropping it.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "fixtures/fake_alsa.h"
#include "serve/serve_session.h"

namespace auralith::testing {
namespace {

void use_counter_device(ServeSession& session) {
  session.set_alsa_config(test::write_fake_alsa_config(
      {test::FakeDevice::fixed("S16_LE", 48000, 2), {}}, session.dir().file("fake.conf")));
}

TEST(ServeOutput, UnwritableOutputFailsBeforeRecording) {
  struct Case {
    const char* output;
    const char* cause;
  };
  const Case cases[] = {
      {"a-directory", "Is a directory (os error 21)"},
      {"missing/dir/out.wav", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ServeSession session;
    use_counter_device(session);
    std::filesystem::create_directory(session.dir().file("a-directory"));
    PtyProcess& p = session.start({"--output", c.output});
    std::optional<ExitInfo> end = p.wait_exit(kPatience);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 1);
    EXPECT_EQ(p.stderr_text(), std::string("Error: failed to write WAV file at ") + c.output +
                                   "\n\nCaused by:\n    " + c.cause + "\n");
    // The terminal was never touched: nothing was started.
    EXPECT_EQ(p.screen(), "");
  }
}

TEST(ServeOutput, ExistingFileIsKeptUntilTheFinalSaveReplacesIt) {
  ServeSession session;
  use_counter_device(session);
  const std::string path = session.dir().file("capture.wav");
  std::ofstream(path) << "an earlier recording";
  PtyProcess& p = session.start({"--ring-minutes", "1"});
  ASSERT_TRUE(session.wait_for_dashboard("mic:default")) << p.stderr_text();
  ASSERT_TRUE(wait_for_samples(session.port()));
  EXPECT_EQ(read_file(path), "an earlier recording");
  p.send("q");
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0) << p.stderr_text();
  EXPECT_GT(expect_counter_from_start(path, 2), 0u);
}

// The output is fine at start; by the end the ring no longer fits. The audio
// goes to a new file in the state directory ($HOME/.local/state/auralith, the
// session's HOME being its scratch directory), the Final line names it, and
// the failure says what happened and where the audio is.
TEST(ServeOutput, SaveOnAFullDiskPutsTheAudioIntoARescueFile) {
  struct Case {
    const char* name;
    bool on_tmpfs;  // else /dev/full, a device every write to fails with ENOSPC
  };
  for (const Case& c : {Case{"64 KiB tmpfs", true}, Case{"/dev/full", false}}) {
    SCOPED_TRACE(c.name);
    ServeSession session;
    use_counter_device(session);
    std::optional<SmallFileSystem> small;
    std::string output = "/dev/full";
    if (c.on_tmpfs) {
      small.emplace(session.dir().file("small"));
      if (!small->mounted()) {
        std::cout << "[  SKIPPED ] " << c.name << ": cannot mount a tmpfs here\n";
        continue;
      }
      output = session.dir().file("small/out.wav");
    }
    PtyProcess& p = session.start({"--ring-minutes", "1", "--output", output});
    ASSERT_TRUE(session.wait_for_dashboard("mic:default")) << p.stderr_text();
    // Half a second of stereo 16-bit audio is 192 000 bytes: more than fits.
    ASSERT_TRUE(wait_for_samples(session.port(), 96000));
    p.send("q");
    std::optional<ExitInfo> end = p.wait_exit(kPatience);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 1);

    const std::string state_dir = session.dir().file(".local/state/auralith");
    std::vector<std::string> rescued = names_in(state_dir);
    ASSERT_EQ(rescued.size(), 1u);
    const std::string stem = c.on_tmpfs ? "out-rescued-" : "full-rescued-";
    EXPECT_EQ(rescued[0].rfind(stem, 0), 0u) << rescued[0];
    const std::string rescue = state_dir + "/" + rescued[0];
    EXPECT_EQ(p.stderr_text(), "Error: failed to write WAV file at " + output +
                                   "; the recording was saved to " + rescue +
                                   " instead\n\nCaused by:\n    No space left on device (os "
                                   "error 28)\n");
    std::optional<FinalLine> final_line = find_final_line(p.screen());
    ASSERT_TRUE(final_line.has_value()) << p.screen();
    EXPECT_EQ(final_line->output, rescue);
    size_t saved = expect_counter_from_start(rescue, 2);
    EXPECT_GE(saved, 48000u);
    EXPECT_EQ(final_line->head, saved);
    // Nothing half-written is left on the full disk.
    if (c.on_tmpfs) {
      EXPECT_EQ(names_in(session.dir().file("small")), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace auralith::testing
