// auralith serve --ring-file on the fake capture device, killed outright:
// everything pushed before the kill must come back, sample for sample,
// through `auralith recover` or through the next start of serve; and ring
// files that are damaged or not ring files at all are refused without
// anything being written or overwritten.

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/fake_alsa.h"
#include "serve/serve_session.h"
#include "support/run_program.h"

namespace auralith::testing {
namespace {

namespace fs = std::filesystem;

std::vector<int16_t> i16_samples(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Positions where a sample is not the one before it plus one (the device's
// counter, wrapping at 16 bits).
std::vector<size_t> breaks_in(const std::vector<int16_t>& v) {
  std::vector<size_t> out;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] != static_cast<int16_t>(static_cast<uint16_t>(v[i - 1]) + 1)) out.push_back(i);
  }
  return out;
}

uint64_t json_number(const std::string& body, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + key + "\":(\\d+)"))) return 0;
  return std::stoull(m[1]);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The saved mark of a ring file: the value half of the word the header
// stores (its check half is the reader's business).
uint64_t saved_mark(const std::string& ring) {
  std::ifstream in(ring, std::ios::binary);
  in.seekg(40);
  uint64_t mark = 99;
  in.read(reinterpret_cast<char*>(&mark), sizeof mark);
  return mark & 0xFFFFFFFF;
}

RunResult run(const ServeSession& session, std::vector<std::string> args) {
  return run_program({.args = std::move(args), .cwd = session.dir().path()});
}

// A stereo 16-bit counter at 48 kHz into a ring of 0.5 minutes (1 440 000
// samples): a few seconds never wrap, so the ring holds the counter from 0.
class RingFileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeDevice device = test::FakeDevice::fixed("S16_LE", 48000, 2);
    session_.set_alsa_config(
        test::write_fake_alsa_config({device, {}}, session_.dir().file("fake.conf")));
  }

  std::string ring() const { return session_.dir().file("ring.bin"); }

  // Starts serve on the ring file, lets it record about two seconds, and
  // kills it outright; gives the total the service reported last.
  uint64_t record_and_kill() {
    PtyProcess& p = session_.start({"--ring-minutes", "0.5", "--ring-file", "ring.bin"});
    EXPECT_TRUE(session_.wait_for_dashboard("mic:default")) << p.screen_text() << p.stderr_text();
    uint64_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (total < 192000 && std::chrono::steady_clock::now() < deadline) {
      std::optional<HttpReply> status = http_get(session_.port(), "/status");
      if (status) total = json_number(status->body, "total_written");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(total, 192000u);
    // While it runs, the ring file is its own: a recovery is refused.
    RunResult busy = run(session_, {"recover", "ring.bin"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "Error: ring file ring.bin is in use by another process\n");

    p.signal(SIGKILL);
    std::optional<ExitInfo> end = p.wait_exit(kPatience);
    EXPECT_TRUE(end.has_value() && end->signal == SIGKILL);
    EXPECT_EQ(saved_mark(ring()), 0u);
    return total;
  }

  // The recovered file holds the counter from its first sample, unbroken, and
  // at least everything the service had reported before the kill.
  static void expect_whole_counter(const std::string& wav_path, uint64_t reported) {
    std::optional<DecodedWav> wav = decode_wav_with_sox(wav_path);
    ASSERT_TRUE(wav.has_value()) << wav_path;
    EXPECT_EQ(wav->channels, 2u);
    EXPECT_EQ(wav->rate, 48000u);
    std::vector<int16_t> saved = i16_samples(wav->samples);
    EXPECT_GE(saved.size(), reported);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.front(), 0);
    EXPECT_EQ(breaks_in(saved), std::vector<size_t>{});
  }

  ServeSession session_;
};

TEST_F(RingFileRun, KilledServiceIsRecoveredSampleForSample) {
  const uint64_t reported = record_and_kill();

  RunResult recovered = run(session_, {"recover", "ring.bin", "-o", "after-kill.wav"});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(recovered.err, "");
  std::optional<FinalLine> line = find_final_line(recovered.out);
  ASSERT_TRUE(line.has_value()) << recovered.out;
  EXPECT_EQ(line->source, "mic:default");
  EXPECT_EQ(line->wraps, 0u);
  EXPECT_EQ(line->output, "after-kill.wav");
  EXPECT_GE(line->head, reported);
  expect_whole_counter(session_.dir().file("after-kill.wav"), reported);
  // The line's head is the number of samples saved (the ring never wrapped).
  EXPECT_EQ(fs::file_size(session_.dir().file("after-kill.wav")), 44 + line->head * 2);
  EXPECT_EQ(saved_mark(ring()), 1u);

  // Without --output: a new name in the current directory, never replacing one.
  RunResult again = run(session_, {"recover", "ring.bin"});
  ASSERT_EQ(again.status, 0) << again.err;
  std::optional<FinalLine> second = find_final_line(again.out);
  ASSERT_TRUE(second.has_value()) << again.out;
  EXPECT_TRUE(
      std::regex_match(second->output, std::regex(R"(capture-recovered-\d{8}T\d{6}Z(-\d+)?\.wav)")))
      << second->output;
  EXPECT_EQ(read_file(session_.dir().file(second->output)),
            read_file(session_.dir().file("after-kill.wav")));
}

TEST_F(RingFileRun, NextStartSavesTheKilledRingBesideTheOutputThenRecords) {
  const uint64_t reported = record_and_kill();
  const std::string killed_ring = read_file(ring());

  // When the recovered file cannot be written (its disk is full), serve does
  // not start, and the ring file stays exactly as the killed run left it.
  SmallFileSystem small(session_.dir().file("small"));
  if (small.mounted()) {
    PtyProcess& refused = session_.start(
        {"--ring-minutes", "0.5", "--ring-file", "ring.bin", "-o", "small/next.wav"});
    std::optional<ExitInfo> refused_end = refused.wait_exit(kPatience);
    ASSERT_TRUE(refused_end.has_value());
    EXPECT_EQ(refused_end->code, 1);
    EXPECT_EQ(refused.stderr_text().rfind(
                  "Error: failed to save the audio left in ring file ring.bin\n\nCaused by:\n"
                  "    0: failed to write WAV file at small/next-recovered-",
                  0),
              0u)
        << refused.stderr_text();
    EXPECT_NE(refused.stderr_text().find("No space left on device"), std::string::npos);
    EXPECT_EQ(names_in(session_.dir().file("small")), std::vector<std::string>{});
    EXPECT_TRUE(read_file(ring()) == killed_ring) << "the ring file was changed";
  } else {
    std::cout << "[  SKIPPED ] the refused start: cannot mount a tmpfs here\n";
  }

  PtyProcess& p = session_.start({"--ring-minutes", "0.5", "--ring-file", "ring.bin",
                                  "--run-seconds", "1.5", "-o", "next.wav"});
  ASSERT_TRUE(p.wait_for_screen("recovered ", kPatience)) << p.screen_text() << p.stderr_text();
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0) << p.stderr_text();
  EXPECT_EQ(p.stderr_text(), "");

  std::vector<std::string> recovered;
  for (const std::string& name : names_in(session_.dir().path())) {
    if (std::regex_match(name, std::regex(R"(next-recovered-\d{8}T\d{6}Z\.wav)"))) {
      recovered.push_back(name);
    }
  }
  ASSERT_EQ(recovered.size(), 1u) << ::testing::PrintToString(names_in(session_.dir().path()));
  EXPECT_NE(p.screen_text().find(recovered[0]), std::string::npos) << p.screen_text();
  expect_whole_counter(session_.dir().file(recovered[0]), reported);

  // The new run recorded from its own start, and its final save marked the
  // ring file saved: nothing is recovered twice.
  std::optional<FinalLine> line = find_final_line(p.screen());
  ASSERT_TRUE(line.has_value()) << p.screen();
  EXPECT_EQ(line->output, "next.wav");
  expect_whole_counter(session_.dir().file("next.wav"), 1);
  EXPECT_EQ(saved_mark(ring()), 1u);
}

struct BadRing {
  const char* name;
  // Turns a sound, unsaved ring file into a bad one.
  std::function<void(const std::string& path)> damage;
  const char* problem;  // the cause serve and recover both name
};

void PrintTo(const BadRing& c, std::ostream* os) { *os << c.name; }

void patch_u64(const std::string& path, std::streamoff offset, uint64_t value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(reinterpret_cast<const char*>(&value), sizeof value);
}

class BadRingFile : public ::testing::TestWithParam<BadRing> {};

// One sound ring file is made once by a killed run; each case damages a copy.
TEST_P(BadRingFile, IsRefusedByRecoverAndByServeWithoutWritingAnything) {
  static const std::string sound = [] {
    ServeSession session;
    test::FakeDevice device = test::FakeDevice::fixed("S16_LE", 48000, 2);
    session.set_alsa_config(
        test::write_fake_alsa_config({device, {}}, session.dir().file("fake.conf")));
    PtyProcess& p = session.start({"--ring-minutes", "0.01", "--ring-file", "ring.bin"});
    EXPECT_TRUE(wait_for_samples(session.port())) << p.stderr_text();
    p.signal(SIGKILL);
    p.wait_exit(kPatience);
    return read_file(session.dir().file("ring.bin"));
  }();
  ASSERT_GT(sound.size(), 4096u);

  ServeSession session;
  const std::string ring = session.dir().file("ring.bin");
  std::ofstream(ring, std::ios::binary) << sound;
  GetParam().damage(ring);
  const std::string damaged = read_file(ring);
  const std::vector<std::string> before = names_in(session.dir().path());

  RunResult recovered = run(session, {"recover", "ring.bin"});
  EXPECT_EQ(recovered.status, 1);
  EXPECT_EQ(recovered.out, "");
  EXPECT_EQ(recovered.err, std::string("Error: ring.bin is not a usable ring file\n\nCaused by:\n"
                                       "    ") +
                               GetParam().problem + "\n");

  PtyProcess& p = session.start({"--ring-file", "ring.bin"});
  std::optional<ExitInfo> end = p.wait_exit(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 1);
  EXPECT_EQ(p.stderr_text(),
            std::string("Error: refusing to overwrite ring.bin: it is not a ring file holding only "
                        "saved audio\n\nCaused by:\n    ") +
                GetParam().problem + "\n");

  EXPECT_EQ(names_in(session.dir().path()), before);
  EXPECT_TRUE(read_file(ring) == damaged) << "the file was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRingFile,
    ::testing::Values(
        BadRing{"NotARingFile",
                [](const std::string& p) { std::ofstream(p, std::ios::binary) << "RIFF....WAVE"; },
                "not a ring file: it does not start with the ring file signature"},
        BadRing{"CutShort", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 2); },
                "truncated ring file: 119294 bytes, but its header describes 119296 (57600 "
                "samples of 2 bytes after a 4096-byte header)"},
        BadRing{"CutInsideTheHeader", [](const std::string& p) { fs::resize_file(p, 1000); },
                "truncated ring file: 1000 bytes, shorter than its 4096-byte header"},
        BadRing{"Lengthened",
                [](const std::string& p) { fs::resize_file(p, fs::file_size(p) + 4); },
                "ring file counters contradict its sizes: the file has 119300 bytes, its header "
                "describes 119296"},
        BadRing{"CommitWordDamaged", [](const std::string& p) { patch_u64(p, 48, 1'000'000); },
                "ring file header is damaged: its commit word fails its check"},
        BadRing{"RateDamaged", [](const std::string& p) { patch_u64(p, 16, 0x0001BB8000000002); },
                "ring file header is damaged: the checksum of its format, capacity and label "
                "does not match"},
        BadRing{"OlderLayout", [](const std::string& p) { patch_u64(p, 8, 0x100000001); },
                "unsupported ring file layout version 1 (this program reads version 2)"},
        BadRing{"UnknownVersion", [](const std::string& p) { patch_u64(p, 8, 0x100000007); },
                "unsupported ring file layout version 7 (this program reads version 2)"}),
    [](const ::testing::TestParamInfo<BadRing>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace auralith::testing
