// What a headless run leaves on the disk, and when: every saved file synced
// and its directory synced before anything that held the same audio lets go
// of it (the order is read from a preloaded recorder of the program's own
// calls), a file size limit ending in the rescue file, a damaged ring header
// refused rather than read as other audio, a stop during the start-up
// recovery, stale temporary files, private modes, the signals a run ignores,
// and the journal's priority prefixes.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/fake_alsa.h"
#include "serve/serve_session.h"
#include "support/read_file.h"
#include "support/run_program.h"

namespace auralith::testing {
namespace {

namespace fs = std::filesystem;

int wait_for_exit(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "still running; killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Names under `dir`, at any depth, that end in ".part".
std::vector<std::string> parts_under(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".part")) out.push_back(e.path());
  }
  return out;
}

// A headless run on the fake device's counter (stereo i16 at 48 kHz), in a
// scratch directory that is also its home and its state directory's parent.
struct DiskRun {
  ServeSession session;
  std::string alsa_config;

  DiskRun()
      : alsa_config(test::write_fake_alsa_config({test::FakeDevice::fixed("S16_LE", 48000, 2), {}},
                                                 session.dir().file("fake.conf"))) {}

  std::string dir() const { return session.dir().path(); }
  std::string file(const std::string& name) const { return session.dir().file(name); }
  std::string trace() const { return file("trace.txt"); }

  RunOptions options(std::vector<std::string> extra, std::vector<std::string> env = {}) const {
    RunOptions o;
    o.args = {"serve", "--headless", "--listen", session.listen()};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = {"ALSA_CONFIG_PATH=" + alsa_config, "HOME=" + dir(), "XDG_STATE_HOME=" + file("state"),
             "TMPDIR=" + file("tmp")};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.cwd = dir();
    o.new_session = true;
    o.out_file = file("out.txt");
    o.err_file = file("err.txt");
    return o;
  }

  // With the call recorder preloaded.
  std::vector<std::string> traced(std::vector<std::string> env = {}) const {
    env.push_back(std::string("LD_PRELOAD=") + AURALITH_SYNC_TRACE_SHIM);
    env.push_back("AURALITH_SYNC_TRACE=" + trace());
    // A sanitizer runtime wants to come first; the recorder does not mind.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return env;
  }

  std::vector<std::string> trace_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(trace()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Records into ring.bin until the ring holds samples, then kills the run
  // outright: an unsaved ring for the next start or `recover`.
  void leave_killed_ring(const std::string& minutes = "0.05") {
    pid_t pid = start_program(options({"--ring-minutes", minutes, "--ring-file", "ring.bin"}));
    EXPECT_TRUE(wait_for_samples(session.port(), 48000));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_for_exit(pid), 128 + SIGKILL);
    fs::remove(trace());
  }
};

// The index of the first line at or after `from` matching `pattern`; the
// line count when none does.
size_t find_line(const std::vector<std::string>& lines, const std::string& pattern,
                 size_t from = 0) {
  const std::regex re(pattern);
  for (size_t i = from; i < lines.size(); ++i) {
    if (std::regex_match(lines[i], re)) return i;
  }
  return lines.size();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string quoted(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The final save: the WAV's bytes and its name are on the disk before the
// ring file is marked saved.
TEST(Durability, FinalSaveSyncsFileAndDirectoryBeforeTheSavedMark) {
  DiskRun run;
  RunOptions o = run.options(
      {"--ring-minutes", "0.05", "--ring-file", "ring.bin", "--run-seconds", "1", "-o", "out.wav"},
      run.traced());
  ASSERT_EQ(wait_for_exit(start_program(o)), 0) << read_file(run.file("err.txt"));
  const std::vector<std::string> t = run.trace_lines();
  const std::string dir = quoted(fs::canonical(run.dir()).string());

  const size_t synced = find_line(t, "fsync " + dir + R"(/\.out\.wav\.[0-9a-f]{8}\.part)");
  const size_t renamed = find_line(
      t, "rename " + dir + R"(/\.out\.wav\.[0-9a-f]{8}\.part )" + dir + "/out.wav", synced);
  const size_t dir_synced = find_line(t, "fsync " + dir, renamed);
  const size_t marked = find_line(t, "pwrite " + dir + "/ring.bin 40", dir_synced);
  const size_t mark_synced = find_line(t, "fdatasync " + dir + "/ring.bin", marked);
  EXPECT_LT(mark_synced, t.size()) << joined(t);
  // The only saved mark after the start's own is that one.
  EXPECT_EQ(
      find_line(t, "pwrite " + dir + "/ring.bin 40", find_line(t, "pwrite .*ring.bin 40") + 1),
      marked)
      << joined(t);
  EXPECT_EQ(mode_of(run.file("ring.bin")), 0600u);
}

// The start-up recovery: the recovered WAV and its name are on the disk
// before the ring file is marked saved and before it is truncated for the
// new run; the recovered file is private, as the ring was.
TEST(Durability, RecoverySyncsBeforeTheRingFileIsMarkedAndTruncated) {
  DiskRun run;
  run.leave_killed_ring();
  RunOptions o = run.options({"--ring-minutes", "0.05", "--ring-file", "ring.bin", "--run-seconds",
                              "0.5", "-o", "next.wav"},
                             run.traced());
  ASSERT_EQ(wait_for_exit(start_program(o)), 0) << read_file(run.file("err.txt"));
  const std::vector<std::string> t = run.trace_lines();
  const std::string dir = quoted(fs::canonical(run.dir()).string());
  const std::string recovered = R"(next-recovered-\d{8}T\d{6}Z\.wav)";

  const size_t synced =
      find_line(t, "fsync " + dir + R"(/\.)" + recovered + R"(\.[0-9a-f]{8}\.part)");
  const size_t renamed = find_line(t, "rename .* " + dir + "/" + recovered, synced);
  const size_t dir_synced = find_line(t, "fsync " + dir, renamed);
  const size_t marked = find_line(t, "pwrite " + dir + "/ring.bin 40", dir_synced);
  const size_t mark_synced = find_line(t, "fdatasync " + dir + "/ring.bin", marked);
  const size_t truncated = find_line(t, "ftruncate " + dir + "/ring.bin 0");
  EXPECT_LT(mark_synced, t.size()) << joined(t);
  EXPECT_LT(mark_synced, truncated) << joined(t);
  EXPECT_LT(truncated, t.size()) << joined(t);

  bool found = false;
  for (const std::string& name : names_in(run.dir())) {
    if (!std::regex_match(name, std::regex(recovered))) continue;
    found = true;
    EXPECT_EQ(mode_of(run.file(name)), 0600u);
    EXPECT_GT(expect_counter_from_start(run.file(name), 2), 0u);
  }
  EXPECT_TRUE(found) << ::testing::PrintToString(names_in(run.dir()));
}

// SIGXFSZ is ignored, so a write past the file size limit fails like a full
// disk. A soft limit: the output fails, the rescue is written under the hard
// limit, private. A hard limit: nothing can be written, and the failure says
// so. Neither leaves a temporary file behind.
TEST(Durability, FileSizeLimitEndsInTheRescueFileOrAClearFailure) {
  struct Case {
    const char* limit;
    bool rescued;
  };
  for (const Case c : {Case{"200000:unlimited", true}, Case{"200000", false}}) {
    SCOPED_TRACE(c.limit);
    DiskRun run;
    RunOptions o = run.options({"--ring-minutes", "0.05", "--run-seconds", "2", "-o", "out.wav"});
    o.args.insert(o.args.begin(), {std::string("--fsize=") + c.limit, "--", AURALITH_BINARY});
    o.program = "/usr/bin/prlimit";
    ASSERT_EQ(wait_for_exit(start_program(o)), 1);
    const std::string err = read_file(run.file("err.txt"));
    EXPECT_NE(err.find("failed to write WAV file at out.wav"), std::string::npos) << err;
    EXPECT_NE(err.find("File too large"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(run.file("out.wav")));
    EXPECT_EQ(parts_under(run.dir()), std::vector<std::string>{});
    const std::string state = run.file("state/auralith");
    std::vector<std::string> rescues =
        fs::exists(state) ? names_in(state) : std::vector<std::string>{};
    if (c.rescued) {
      ASSERT_EQ(rescues.size(), 1u) << err;
      EXPECT_NE(err.find("the recording was saved to " + state + "/" + rescues[0] + " instead"),
                std::string::npos)
          << err;
      EXPECT_EQ(mode_of(state + "/" + rescues[0]), 0600u);
      EXPECT_GT(expect_counter_from_start(state + "/" + rescues[0], 2), 0u);
    } else {
      EXPECT_EQ(rescues, std::vector<std::string>{});
      EXPECT_NE(err.find("no rescue file could be written either"), std::string::npos) << err;
    }
  }
}

TEST(Durability, RingFileBeyondTheFileSizeLimitIsAClearStartUpError) {
  DiskRun run;
  RunOptions o = run.options({"--ring-minutes", "1", "--ring-file", "ring.bin"});
  o.args.insert(o.args.begin(), {"--fsize=2000000", "--", AURALITH_BINARY});
  o.program = "/usr/bin/prlimit";
  ASSERT_EQ(wait_for_exit(start_program(o)), 1);
  EXPECT_EQ(read_file(run.file("err.txt")),
            "Error: the ring file ring.bin needs 11524096 bytes, more than the file size limit "
            "allows (ulimit -f)\n\nCaused by:\n    File too large (os error 27)\n");
}

// Every byte of a killed run's header flipped in turn: `recover` refuses, or
// writes exactly what it writes from the intact file. The bytes past the
// label are read by nobody; a sample of them is enough.
TEST(Durability, AnyFlippedHeaderByteIsRefusedOrRecoversTheSameAudio) {
  DiskRun run;
  run.leave_killed_ring("0.01");
  const std::string intact = read_file(run.file("ring.bin"));
  RunResult good =
      run_program({.args = {"recover", "ring.bin", "-o", "good.wav"}, .cwd = run.dir()});
  ASSERT_EQ(good.status, 0) << good.err;
  const std::string want = read_file(run.file("good.wav"));

  // Every byte of the fixed fields and counters, every fifth of the label
  // area, a sample of the padding.
  int refused = 0;
  int tried_before_label_end = 0;
  for (size_t at = 0; at < 4096; at += at < 130 ? 1 : at < 386 ? 5 : 97) {
    if (at < 386) ++tried_before_label_end;
    std::string damaged = intact;
    damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
    write_file(run.file("bad.bin"), damaged);
    fs::remove(run.file("bad.wav"));
    RunResult r = run_program({.args = {"recover", "bad.bin", "-o", "bad.wav"}, .cwd = run.dir()});
    if (r.status == 0) {
      EXPECT_TRUE(read_file(run.file("bad.wav")) == want) << "byte " << at << " gave other audio";
    } else {
      ++refused;
      EXPECT_EQ(r.status, 1) << "byte " << at;
      EXPECT_EQ(r.err.rfind("Error: bad.bin is not a usable ring file\n\nCaused by:\n    ", 0), 0u)
          << "byte " << at << ": " << r.err;
      EXPECT_FALSE(fs::exists(run.file("bad.wav"))) << "byte " << at;
    }
  }
  // All but the counter slot of the commit before the last, which nobody reads.
  EXPECT_EQ(refused, tried_before_label_end - 32);
}

// Every flush of the ring-sync thread puts the samples on the disk before
// the header whose counters count them: in the trace each header sync
// (offset 0) closes a flush, and every sample sync (past the one-page
// header) is followed by one.
TEST(Durability, EachFlushSyncsTheSamplesBeforeTheHeader) {
  DiskRun run;
  RunOptions o = run.options({"--ring-minutes", "0.05", "--ring-file", "ring.bin",
                              "--ring-sync-seconds", "1", "--run-seconds", "3.5", "-o", "out.wav"},
                             run.traced());
  ASSERT_EQ(wait_for_exit(start_program(o)), 0) << read_file(run.file("err.txt"));
  const std::regex msync("msync " + quoted(fs::canonical(run.dir()).string()) +
                         R"(/ring\.bin (\d+) (\d+))");
  // Each flush as the count of its sample syncs; a header sync ends it.
  std::vector<int> flushes;
  int samples = 0;
  for (const std::string& line : run.trace_lines()) {
    std::smatch m;
    if (!std::regex_match(line, m, msync)) continue;
    if (std::stoull(m[1]) == 0) {
      EXPECT_EQ(std::stoull(m[2]), 4096u) << line;
      flushes.push_back(samples);
      samples = 0;
    } else {
      EXPECT_GE(std::stoull(m[1]), 4096u) << line;
      ++samples;
    }
  }
  EXPECT_EQ(samples, 0) << "samples synced after the last header:\n" << joined(run.trace_lines());
  ASSERT_GE(flushes.size(), 2u) << joined(run.trace_lines());
  // Samples arrive all the time: every flush has some to write before its header.
  for (size_t i = 0; i < flushes.size(); ++i) EXPECT_GT(flushes[i], 0) << "flush " << i;
}

// A stop during the start-up recovery (here SIGTERM the moment the
// recovered file is being synced) lets the recovery finish: a complete
// recovered WAV, the ring marked saved, status 0, nothing recorded and no
// temporary file left.
TEST(Durability, StopDuringRecoveryFinishesItThenEndsTheRun) {
  DiskRun run;
  run.leave_killed_ring();
  RunResult recovered_copy = [&] {
    fs::copy_file(run.file("ring.bin"), run.file("copy.bin"));
    return run_program({.args = {"recover", "copy.bin", "-o", "want.wav"}, .cwd = run.dir()});
  }();
  ASSERT_EQ(recovered_copy.status, 0) << recovered_copy.err;

  std::vector<std::string> env = run.traced({"AURALITH_SYNC_TRACE_KILL=fsync:-recovered-"});
  RunOptions o =
      run.options({"--ring-minutes", "0.05", "--ring-file", "ring.bin", "-o", "next.wav"}, env);
  ASSERT_EQ(wait_for_exit(start_program(o)), 0) << read_file(run.file("err.txt"));
  const std::string err = read_file(run.file("err.txt"));
  EXPECT_TRUE(std::regex_match(
      err, std::regex(
               R"(recovered \d+\.\d\ds left unsaved in ring\.bin to next-recovered-\d{8}T\d{6}Z\.wav
stopped: signal SIGTERM during start-up; nothing was recorded
)"))) << err;
  std::vector<std::string> recovered;
  for (const std::string& name : names_in(run.dir())) {
    if (std::regex_match(name, std::regex(R"(next-recovered-.*\.wav)"))) recovered.push_back(name);
  }
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_TRUE(read_file(run.file(recovered[0])) == read_file(run.file("want.wav")));
  EXPECT_FALSE(fs::exists(run.file("next.wav")));
  EXPECT_EQ(parts_under(run.dir()), std::vector<std::string>{});
  // Marked saved: the value half of the header's saved word.
  EXPECT_EQ(read_file(run.file("ring.bin")).substr(40, 4), std::string("\1\0\0\0", 4));
}

// Whether `pid` blocks SIGTERM: the first thing serve does, before any step
// of its start-up, is to take the stop signals over.
bool blocks_sigterm(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
  }
  return false;
}

// A stop in the first moments of a run, with or without a ring file, while
// the device is opened and the ring made: status 0 and a stop line; either
// nothing was recorded and no output is written, or the run had begun and
// saves what it recorded.
TEST(Durability, StopInTheFirstTenthOfASecondEndsWithStatusZero) {
  struct Case {
    int after_ms;
    bool ring_file;
  };
  for (const Case c : {Case{0, false}, Case{20, false}, Case{60, false}, Case{0, true},
                       Case{20, true}, Case{60, true}}) {
    SCOPED_TRACE(::testing::Message() << c.after_ms << " ms, ring file " << c.ring_file);
    DiskRun run;
    std::vector<std::string> args = {"--ring-minutes", "0.05", "-o", "out.wav"};
    if (c.ring_file) args.insert(args.end(), {"--ring-file", "ring.bin"});
    const pid_t pid = start_program(run.options(args));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!blocks_sigterm(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_for_exit(pid), 0) << read_file(run.file("err.txt"));
    const std::string err = read_file(run.file("err.txt"));
    const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    if (last == "stopped: signal SIGTERM during start-up; nothing was recorded\n") {
      EXPECT_FALSE(fs::exists(run.file("out.wav")));
    } else {
      EXPECT_EQ(last, "stopped: signal SIGTERM\n") << err;
      expect_counter_from_start(run.file("out.wav"), 2);
    }
  }
}

// Temporary files of a save that died are removed at the next start, beside
// the output and in the state directory; one a live process holds, an empty
// one just made and one of another naming stay.
TEST(Durability, StaleTemporaryFilesAreRemovedAtTheNextStart) {
  DiskRun run;
  fs::create_directories(run.file("state/auralith"));
  const std::string stale = run.file(".out.wav.0123abcd.part");
  const std::string stale_rescue =
      run.file("state/auralith/.out-rescued-20261215T054811Z.wav.89abcdef.part");
  const std::string held = run.file(".out.wav.00000000.part");
  const std::string fresh = run.file(".out.wav.11111111.part");
  const std::string other = run.file(".out.wav.notmine.part");
  write_file(stale, std::string(1000, 'x'));
  write_file(stale_rescue, std::string(20, 'x'));
  write_file(held, std::string(10, 'x'));
  write_file(fresh, "");
  write_file(other, "x");
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  ASSERT_EQ(wait_for_exit(start_program(
                run.options({"--ring-minutes", "0.05", "--run-seconds", "0.5", "-o", "out.wav"}))),
            0);
  ::close(holder);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_rescue));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  const std::string err = read_file(run.file("err.txt"));
  EXPECT_NE(err.find("removed ./.out.wav.0123abcd.part (1000 bytes), left by a save that did not "
                     "finish\n"),
            std::string::npos)
      << err;
  EXPECT_NE(
      err.find("removed " + stale_rescue + " (20 bytes), left by a save that did not finish\n"),
      std::string::npos)
      << err;
}

// SIGUSR2 and SIGALRM leave the run going; SIGXCPU stops it with a save like
// SIGTERM. Each stop says why on its last log line.
TEST(Durability, SignalsTheRunIgnoresAndOnesThatStopIt) {
  for (int stop_signal : {SIGTERM, SIGXCPU}) {
    SCOPED_TRACE(stop_signal);
    DiskRun run;
    pid_t pid = start_program(run.options({"--ring-minutes", "0.05", "-o", "out.wav"}));
    ASSERT_TRUE(wait_for_samples(run.session.port()));
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_EQ(::kill(pid, SIGALRM), 0);
    // Still answering, and recording, well after both arrived.
    std::optional<HttpReply> before = http_get(run.session.port(), "/status");
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(wait_for_samples(run.session.port(), 48000));
    ASSERT_EQ(::kill(pid, stop_signal), 0);
    EXPECT_EQ(wait_for_exit(pid), 0);
    EXPECT_GT(expect_counter_from_start(run.file("out.wav"), 2), 0u);
    const std::string err = read_file(run.file("err.txt"));
    const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_EQ(last, std::string("stopped: signal ") +
                        (stop_signal == SIGTERM ? "SIGTERM" : "SIGXCPU") + "\n")
        << err;
  }
}

// Under the journal (JOURNAL_STREAM names standard error) every line carries
// its priority; anywhere else they are plain.
TEST(Durability, JournalLinesCarryPriorities) {
  DiskRun run;
  write_file(run.file("err.txt"), "");
  struct stat st {};
  ASSERT_EQ(::stat(run.file("err.txt").c_str(), &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  RunOptions o = run.options({"--ring-minutes", "0.05", "--run-seconds", "0.5", "-o", "out.wav"},
                             {"JOURNAL_STREAM=" + stream});
  ASSERT_EQ(wait_for_exit(start_program(o)), 0);
  const std::string err = read_file(run.file("err.txt"));
  EXPECT_TRUE(std::regex_match(err, std::regex("<6>recording: source=mic:default [^\n]*\n"
                                               "<6>stopped: --run-seconds 0.5 reached\n")))
      << err;

  // A failure is an error.
  RunOptions bad = run.options({"--ring-file", "fake.conf"}, {"JOURNAL_STREAM=" + stream});
  ASSERT_EQ(wait_for_exit(start_program(bad)), 1);
  const std::string failed = read_file(run.file("err.txt"));
  EXPECT_EQ(failed.rfind("<3>Error: refusing to overwrite fake.conf", 0), 0u) << failed;
  EXPECT_EQ(failed.find("\n\n"), std::string::npos) << "every line has its prefix: " << failed;

  // Some other stream: plain lines.
  RunOptions elsewhere =
      run.options({"--ring-minutes", "0.05", "--run-seconds", "0.5"}, {"JOURNAL_STREAM=1:2"});
  ASSERT_EQ(wait_for_exit(start_program(elsewhere)), 0);
  EXPECT_EQ(read_file(run.file("err.txt")).rfind("recording: ", 0), 0u);
}

}  // namespace
}  // namespace auralith::testing
