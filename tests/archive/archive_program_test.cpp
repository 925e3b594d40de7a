// auralith serve --archive on the fake capture device (its counter signal:
// interleaved sample k holds k), with small rings and 2-second segments:
// segments decode, with programs other than ours, to exactly the samples of
// their positions; the catalogue reads in the sqlite3 shell; retention
// removes what its rules say and spares pinned segments; a kill leaves an
// archive that `archive check` finds clean, with every position archived
// once unless a gap says why not; a full disk stops the archiver while
// capture goes on, and it resumes once there is room.

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/fake_alsa.h"
#include "serve/serve_session.h"
#include "serve/test_support.h"
#include "support/run_program.h"
#include "support/shell_output.h"

namespace auralith::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

int wait_for_exit(pid_t pid) {
  const auto deadline = steady_clock::now() + kPatience;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (steady_clock::now() >= deadline) {
      ADD_FAILURE() << "still running; killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits, with a deadline, until `met` holds.
bool eventually(const std::function<bool()>& met) {
  const auto deadline = steady_clock::now() + kPatience;
  while (steady_clock::now() < deadline) {
    if (met()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return met();
}

// `s` as one shell word.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the sqlite3 shell prints for `query` on the catalogue in `dir`.
std::string sql(const std::string& dir, const std::string& query) {
  return shell_output("sqlite3 -batch -separator ' ' " + quoted(dir + "/catalogue.sqlite") + " " +
                      quoted(query));
}

struct Segment {
  int64_t run = 0;
  uint64_t first = 0;
  uint64_t samples = 0;
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  std::string file;
};

std::vector<Segment> segments(const std::string& dir) {
  std::istringstream in(sql(dir,
                            "SELECT run, first_position, samples, start_ns, end_ns, file FROM "
                            "segments ORDER BY run, first_position"));
  std::vector<Segment> out;
  Segment s;
  while (in >> s.run >> s.first >> s.samples >> s.start_ns >> s.end_ns >> s.file) out.push_back(s);
  return out;
}

size_t segment_count(const std::string& dir) {
  const std::string n = sql(dir, "SELECT count(*) FROM segments");
  return n.empty() ? 0 : std::stoul(n);
}

// The samples of a segment file as a program other than ours decodes them:
// little-endian 16-bit or 32-bit float bytes.
std::string decode(const std::string& path) {
  if (path.ends_with(".flac")) {
    return shell_output("flac -s -d --force-raw-format --endian=little --sign=signed -c " +
                        quoted(path));
  }
  if (path.ends_with(".wv")) return shell_output("wvunpack -q -y --raw -o - " + quoted(path));
  return shell_output("sox " + quoted(path) + " -t raw -");
}

// Checks that a 16-bit segment holds the counter from its first position on.
void expect_i16_counter(const std::string& dir, const Segment& s) {
  const std::string bytes = decode(dir + "/" + s.file);
  ASSERT_EQ(bytes.size(), s.samples * 2) << s.file;
  std::vector<int16_t> v(s.samples);
  std::memcpy(v.data(), bytes.data(), bytes.size());
  for (uint64_t i = 0; i < s.samples; ++i) {
    const auto want = static_cast<int16_t>(static_cast<uint16_t>(s.first + i));
    if (v[i] != want) {
      ADD_FAILURE() << s.file << ": sample " << i << " is " << v[i] << ", not " << want;
      return;
    }
  }
}

// The archive of one serve run, headless, on a fake device.
class ArchiveRun {
 public:
  explicit ArchiveRun(const test::FakeDevice& device)
      : alsa_config_(test::write_fake_alsa_config({device, {}}, dir_.file("fake.conf"))) {}

  std::string archive() const { return dir_.file("arch"); }
  const TempDir& dir() const { return dir_; }
  uint16_t port() const { return port_; }

  RunOptions options(std::vector<std::string> extra) const {
    RunOptions o;
    o.args = {
        "serve", "--headless", "--listen", "127.0.0.1:" + std::to_string(port_), "--ring-minutes",
        "0.05",  "--archive",  "arch",     "--archive-segment-seconds",          "2"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = {"ALSA_CONFIG_PATH=" + alsa_config_, "HOME=" + dir_.path()};
    o.cwd = dir_.path();
    o.new_session = true;
    o.err_file = dir_.file("err.txt");
    return o;
  }

  RunResult run(std::vector<std::string> extra) const {
    RunOptions o = options(std::move(extra));
    o.err_file.clear();
    return run_program(o);
  }

  RunResult command(std::vector<std::string> args) const {
    return run_program({.args = std::move(args), .cwd = dir_.path()});
  }

 private:
  TempDir dir_;
  uint16_t port_ = free_port();
  std::string alsa_config_;
};

TEST(Archive, I16SegmentsHoldTheCounterAcrossBoundariesAndTheCatalogueReadsInTheShell) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  // The ring holds 3 s, the run lasts 7: most of the archive is older than the ring.
  RunResult served = run.run({"--run-seconds", "7"});
  ASSERT_EQ(served.status, 0) << served.err;
  const std::vector<Segment> segs = segments(run.archive());
  ASSERT_GE(segs.size(), 3u);
  uint64_t next = 0;
  for (const Segment& s : segs) {
    EXPECT_EQ(s.run, 1);
    EXPECT_EQ(s.first, next) << s.file;  // no position missing or repeated
    EXPECT_TRUE(s.file.ends_with(".flac")) << s.file;
    EXPECT_LE(s.start_ns, s.end_ns);
    next = s.first + s.samples;
    expect_i16_counter(run.archive(), s);
  }
  EXPECT_GE(next, 7u * 16000 * 9 / 10);
  for (size_t i = 0; i + 1 < segs.size(); ++i) EXPECT_EQ(segs[i].samples, 32000u);
  EXPECT_EQ(
      shell_output("flac -s -t " + quoted(run.archive() + "/" + segs[0].file) + " && echo ok"),
      "ok\n");

  // The catalogue as the documentation describes it.
  EXPECT_EQ(sql(run.archive(), "PRAGMA user_version"), "1\n");
  EXPECT_EQ(sql(run.archive(), "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sql(run.archive(),
                "SELECT sample_rate, channels, sample_format, source, "
                "ended_ns IS NOT NULL FROM runs"),
            "8000 2 I16 mic:default 1\n");
  EXPECT_EQ(sql(run.archive(), "SELECT count(*) FROM segments WHERE codec = 'flac' AND bytes > 0"),
            std::to_string(segs.size()) + "\n");

  RunResult check = run.command({"archive", "check", "arch"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "");
  RunResult list = run.command({"archive", "list", "arch"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(static_cast<size_t>(std::count(list.out.begin(), list.out.end(), '\n')), segs.size());
  EXPECT_NE(list.out.find("run 1  positions 0..32000  "), std::string::npos) << list.out;
  // A window of time lists only the segments it touches.
  const std::string second_start = std::to_string(segs[1].start_ns / 1'000'000'000 + 1);
  RunResult narrowed =
      run.command({"archive", "list", "arch", "--from", second_start, "--to", second_start});
  EXPECT_EQ(std::count(narrowed.out.begin(), narrowed.out.end(), '\n'), 1) << narrowed.out;
}

TEST(Archive, FloatStreamsRoundTripBitExactThroughWavPack) {
  ArchiveRun run(test::FakeDevice::fixed("FLOAT_LE", 8000, 2));
  RunResult served = run.run({"--run-seconds", "5"});
  ASSERT_EQ(served.status, 0) << served.err;
  const std::vector<Segment> segs = segments(run.archive());
  ASSERT_GE(segs.size(), 2u);
  uint64_t next = 0;
  for (const Segment& s : segs) {
    EXPECT_EQ(s.first, next);
    next = s.first + s.samples;
    ASSERT_TRUE(s.file.ends_with(".wv")) << s.file;
    const std::string bytes = decode(run.archive() + "/" + s.file);
    ASSERT_EQ(bytes.size(), s.samples * 4) << s.file;
    for (uint64_t i = 0; i < s.samples; ++i) {
      float want = static_cast<float>((s.first + i) % (1u << 24));
      float got = 0;
      std::memcpy(&got, bytes.data() + i * 4, 4);
      if (std::memcmp(&got, &want, 4) != 0) {
        ADD_FAILURE() << s.file << ": sample " << i << " is " << got << ", not " << want;
        break;
      }
    }
  }
  EXPECT_EQ(run.command({"archive", "check", "arch"}).status, 0);
}

// Marks `count` moments, one every `every` of wall time, through the client.
void mark_now(const ArchiveRun& run) {
  EXPECT_TRUE(eventually([&] {
    return run.command({"mark", "--server", "http://127.0.0.1:" + std::to_string(run.port()),
                        "--label", "pin"})
               .status == 0;
  }));
}

TEST(Archive, EachRetentionRuleRemovesTheOldestAndSparesPinnedSegments) {
  struct Case {
    const char* name;
    std::vector<std::string> rule;
    bool pins_hold;  // whether the marked segment must survive
    std::function<void(const std::vector<Segment>&, int64_t newest_end)> check;
  } cases[] = {
      {"age",
       {"--archive-keep", "3s"},
       true,
       [](const std::vector<Segment>& left, int64_t newest_end) {
         EXPECT_LE(left.size(), 4u);  // of five
         for (const Segment& s : left) {
           if (s.first == 0) continue;  // the pinned one
           // Judged when the newest segment closed: nothing left ends more
           // than 3 s (and a segment's length of slack) before it.
           EXPECT_GE(s.end_ns, newest_end - 5'000'000'000) << s.file;
         }
       }},
      {"size",
       {"--archive-max-size", "1"},
       true,
       [](const std::vector<Segment>& left, int64_t) {
         // Over any size: only the pinned segment stays.
         EXPECT_EQ(left.size(), 1u);
       }},
      {"free space",
       {"--archive-min-free", "100"},
       true,
       [](const std::vector<Segment>& left, int64_t) { EXPECT_EQ(left.size(), 1u); }},
      {"pins age out",
       {"--archive-max-size", "1", "--archive-keep-marked", "1s"},
       false,
       [](const std::vector<Segment>& left, int64_t) { EXPECT_LE(left.size(), 1u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 1));
    std::vector<std::string> extra = c.rule;
    extra.insert(extra.end(), {"--run-seconds", "9"});
    const pid_t pid = start_program(run.options(extra));
    // A mark in the first segment (positions 0..16000 at 8 kHz mono).
    mark_now(run);
    EXPECT_EQ(wait_for_exit(pid), 0) << read_file(run.dir().file("err.txt"));
    const std::string marked = sql(run.archive(), "SELECT position FROM marks");
    ASSERT_FALSE(marked.empty());
    ASSERT_LT(std::stoull(marked), 16000u) << "the mark is not in the first segment";
    const std::vector<Segment> left = segments(run.archive());
    // Segments are removed from the oldest: what is left is the newest run
    // of positions, plus a pinned first segment.
    const bool first_left = !left.empty() && left.front().first == 0;
    EXPECT_EQ(first_left, c.pins_hold);
    const int64_t newest_end = left.empty() ? 0 : left.back().end_ns;
    c.check(left, newest_end);
    // Every file the catalogue no longer names is gone too.
    EXPECT_EQ(run.command({"archive", "check", "arch"}).out, "");
  }
}

// Starts serve on the archive, lets it close at least one segment, kills it
// at a random moment within the next segment, then runs it again briefly.
void kill_and_restart(const ArchiveRun& run, const std::vector<std::string>& extra,
                      std::mt19937& random) {
  const pid_t pid = start_program(run.options(extra));
  ASSERT_TRUE(eventually([&] { return segment_count(run.archive()) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(wait_for_exit(pid), 128 + SIGKILL);
  // As a kill between a segment's rename and its catalogue row leaves it.
  write_file(run.archive() + "/29991231T000000.000Z.flac", "whole, but never catalogued");
  std::vector<std::string> again = extra;
  again.insert(again.end(), {"--run-seconds", "3"});
  RunResult second = run.run(again);
  ASSERT_EQ(second.status, 0) << second.err;
}

// Within each run the segments follow one another without a position
// missing or repeated, except where a gap of the run is recorded.
void expect_positions_accounted(const std::string& dir) {
  std::map<int64_t, uint64_t> next;
  for (const Segment& s : segments(dir)) {
    auto it = next.find(s.run);
    if (it != next.end() && it->second != s.first) {
      const std::string gap =
          sql(dir, "SELECT samples FROM gaps WHERE run = " + std::to_string(s.run) +
                       " AND position = " + std::to_string(it->second));
      EXPECT_EQ(gap, std::to_string(s.first - it->second) + "\n")
          << "run " << s.run << ": positions " << it->second << ".." << s.first
          << " unaccounted for";
    }
    EXPECT_GE(s.first, it == next.end() ? 0 : it->second) << "overlap at " << s.file;
    next[s.run] = s.first + s.samples;
    expect_i16_counter(dir, s);
  }
}

TEST(Archive, AKillLeavesACleanArchiveWithEveryPositionAccountedFor) {
  std::mt19937 random(std::random_device{}());
  for (bool ring_file : {false, true}) {
    SCOPED_TRACE(ring_file ? "with a ring file" : "without a ring file");
    ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
    std::vector<std::string> extra;
    if (ring_file) extra = {"--ring-file", "ring.bin"};
    kill_and_restart(run, extra, random);
    RunResult check = run.command({"archive", "check", "arch"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // No half-written or uncatalogued segment is left behind.
    EXPECT_FALSE(fs::exists(run.archive() + "/29991231T000000.000Z.flac"));
    for (const auto& entry : fs::directory_iterator(run.archive())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
    }
    expect_positions_accounted(run.archive());
    const std::vector<Segment> segs = segments(run.archive());
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().run, 2);
    // Both runs are ended: the second by its stop, the first by the
    // ring file's catch-up, or never (killed, without one).
    EXPECT_EQ(sql(run.archive(), "SELECT count(*) FROM runs WHERE ended_ns IS NOT NULL"),
              ring_file ? "2\n" : "1\n");
    // The time no run recorded is on record.
    EXPECT_EQ(sql(run.archive(), "SELECT count(*) FROM gaps WHERE cause = 'downtime' AND run = 2"),
              "1\n");
    if (ring_file) {
      // What the killed run recorded is archived whole: its segments run
      // from 0 without a gap up to the total its ring file held.
      EXPECT_EQ(sql(run.archive(), "SELECT count(*) FROM gaps WHERE run = 1"), "0\n");
    }
  }
}

TEST(Archive, ANewerCatalogueIsRefusedAndLeftAlone) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  fs::create_directory(run.archive());
  shell_output("sqlite3 " + quoted(run.archive() + "/catalogue.sqlite") +
               " 'PRAGMA user_version = 7'");
  RunResult served = run.run({"--run-seconds", "1"});
  EXPECT_EQ(served.status, 1);
  EXPECT_NE(served.err.find("it has schema version 7, written by a newer program; this program "
                            "reads versions up to 1"),
            std::string::npos)
      << served.err;
  EXPECT_EQ(sql(run.archive(), "PRAGMA user_version"), "7\n");
  EXPECT_EQ(sql(run.archive(), "PRAGMA journal_mode"), "delete\n");
}

TEST(Archive, OneServiceAtATimeKeepsAnArchive) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  const pid_t pid = start_program(run.options({}));
  ASSERT_TRUE(eventually([&] { return segment_count(run.archive()) >= 1; }));
  ArchiveRun other(test::FakeDevice::fixed("S16_LE", 8000, 2));
  RunOptions o = other.options({"--run-seconds", "1"});
  o.args[7] = run.archive();  // the first service's archive
  o.err_file.clear();
  RunResult second = run_program(o);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("archive " + run.archive() + " is in use by another service"),
            std::string::npos)
      << second.err;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(pid), 0);
  EXPECT_EQ(run.command({"archive", "check", "arch"}).status, 0);
}

TEST(Archive, CheckNamesEveryFault) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  ASSERT_EQ(run.run({"--run-seconds", "7"}).status, 0);
  std::vector<Segment> segs = segments(run.archive());
  ASSERT_GE(segs.size(), 4u);
  const std::string a = run.archive() + "/";
  fs::remove(a + segs[0].file);
  fs::resize_file(a + segs[1].file, 10);
  {
    std::fstream f(a + segs[2].file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5a');
  }
  write_file(a + "stray.flac", "x");
  RunResult check = run.command({"archive", "check", "arch"});
  EXPECT_EQ(check.status, 1);
  const std::string bytes =
      sql(run.archive(), "SELECT bytes FROM segments WHERE file = '" + segs[1].file + "'");
  EXPECT_EQ(check.out.substr(0, check.out.find("checksum: ")),
            "missing: " + segs[0].file + "\nsize: " + segs[1].file + ": catalogued " +
                bytes.substr(0, bytes.size() - 1) + " bytes, found 10\n");
  EXPECT_NE(check.out.find("checksum: " + segs[2].file + ": catalogued "), std::string::npos);
  EXPECT_TRUE(check.out.ends_with("extra: stray.flac\n")) << check.out;
  EXPECT_EQ(check.err, "Error: archive arch has 4 faults\n");
}

// A tmpfs of its own mounted over `dir` while it lives (needs the right to
// mount, which CI's root has).
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Writes zeroes to `path` until the file system is full.
void fill(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::vector<char> zeroes(4096);
  while (std::fwrite(zeroes.data(), 1, zeroes.size(), f) == zeroes.size()) {
  }
  std::fclose(f);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string metric_line(uint16_t port, const std::string& name) {
  std::optional<HttpReply> reply = http_get(port, "/metrics");
  if (!reply) return "";
  const size_t at = reply->body.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  return reply->body.substr(at + 1, reply->body.find('\n', at + 1) - at - 1);
}

TEST(Archive, AFullDiskStopsTheArchiverWhileCaptureGoesOnAndItResumes) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  SmallDisk disk(run.archive());
  if (!disk.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
  const pid_t pid = start_program(run.options({}));
  ASSERT_TRUE(eventually([&] { return segment_count(run.archive()) >= 1; }));
  const std::string filler = run.archive() + "/.filler";
  fill(filler);
  const std::string err = run.dir().file("err.txt");
  EXPECT_TRUE(eventually([&] {
    return read_file(err).find("archive stopped: ") != std::string::npos;
  })) << read_file(err);
  EXPECT_TRUE(eventually([&] {
    return metric_line(run.port(), "auralith_archive_stopped") == "auralith_archive_stopped 1";
  }));
  EXPECT_NE(metric_line(run.port(), "auralith_archive_errors_total"),
            "auralith_archive_errors_total 0");
  // The archive's series are sound Prometheus exposition.
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    std::optional<HttpReply> metrics = http_get(run.port(), "/metrics");
    ASSERT_TRUE(metrics.has_value());
    RunResult checked = run_program({.args = {"check", "metrics"},
                                     .stdin_text = metrics->body,
                                     .program = "/usr/bin/promtool"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "");
  }
  // Capture goes on meanwhile.
  const std::string captured = metric_line(run.port(), "auralith_captured_samples_total");
  EXPECT_TRUE(eventually(
      [&] { return metric_line(run.port(), "auralith_captured_samples_total") != captured; }));
  const size_t before = segment_count(run.archive());
  fs::remove(filler);
  EXPECT_TRUE(eventually([&] {
    return read_file(err).find("archive resumed") != std::string::npos;
  })) << read_file(err);
  EXPECT_TRUE(eventually([&] { return segment_count(run.archive()) > before; }));
  EXPECT_EQ(metric_line(run.port(), "auralith_archive_stopped"), "auralith_archive_stopped 0");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(pid), 0);
  // Logged once, however many retries it took.
  EXPECT_EQ(occurrences(read_file(err), "archive stopped: "), 1u) << read_file(err);
  RunResult check = run.command({"archive", "check", "arch"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  expect_positions_accounted(run.archive());
}

// The shipping recipe of doc/archive.md, against an rclone remote of type
// local: every closed segment arrives unchanged, nothing half-written does,
// and the catalogue's copy reads in the sqlite3 shell.
TEST(Archive, TheShippingRecipeCopiesClosedSegmentsAndTheCatalogue) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  ASSERT_EQ(run.run({"--run-seconds", "5"}).status, 0);
  // A segment being written, as a running service would have it.
  write_file(run.archive() + "/.20991231T000000.000Z.flac.0123abcd.part", "half");
  const std::string remote = run.dir().file("remote");
  const std::string ship =
      "RCLONE_CONFIG=" + quoted(run.dir().file("rclone.conf")) +
      " RCLONE_CONFIG_SHIPPED_TYPE=local sh " +
      quoted(std::string(AURALITH_SOURCE_DIR) + "/contrib/archive/ship-archive") + " " +
      quoted(run.archive()) + " " + quoted("shipped:" + remote);
  for (int round = 0; round < 2; ++round) {  // a second round finds nothing new
    EXPECT_EQ(shell_output(ship + " && echo shipped", Stderr::Capture), "shipped\n");
  }
  std::vector<std::string> shipped;
  for (const auto& entry : fs::directory_iterator(remote)) {
    shipped.push_back(entry.path().filename().string());
  }
  std::sort(shipped.begin(), shipped.end());
  std::vector<std::string> expected{"catalogue.sqlite"};
  for (const Segment& s : segments(run.archive())) {
    expected.push_back(s.file);
    EXPECT_EQ(read_file(remote + "/" + s.file), read_file(run.archive() + "/" + s.file)) << s.file;
    const std::string summary = "." + s.file + ".peaks";  // the overview's summary ships too
    expected.push_back(summary);
    EXPECT_EQ(read_file(remote + "/" + summary), read_file(run.archive() + "/" + summary));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shipped, expected);
  EXPECT_EQ(sql(remote, "SELECT count(*) FROM segments"),
            sql(run.archive(), "SELECT count(*) FROM segments"));
}

std::string header(const HttpReply& r, const std::string& name) {
  const size_t at = r.headers.find(name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return r.headers.substr(from, r.headers.find('\r', from) - from);
}

// The body of a chunked answer without its framing.
std::string dechunked(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const size_t n = std::stoul(body.substr(at, line_end - at), nullptr, 16);
    if (n == 0) break;
    out += body.substr(line_end + 2, n);
    at = line_end + 2 + n + 2;
  }
  return out;
}

// Little-endian 16-bit samples as the counter holds them from `first`.
std::string counter_bytes(uint64_t first, uint64_t count) {
  std::string out(count * 2, '\0');
  for (uint64_t i = 0; i < count; ++i) {
    const auto v = static_cast<uint16_t>(first + i);
    out[2 * i] = static_cast<char>(v & 0xff);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

TEST(Archive, ReadsOlderThanTheRingComeFromTheArchiveSampleExactInEveryFormat) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  const pid_t pid = start_program(run.options({}));
  // Eight seconds recorded: the ring (three) holds none of the first five.
  ASSERT_TRUE(eventually([&] { return segment_count(run.archive()) >= 4; }));
  std::optional<HttpReply> status = http_get(run.port(), "/status");
  ASSERT_TRUE(status.has_value());
  auto number = [&](const std::string& key) {
    const size_t at = status->body.find("\"" + key + "\":");
    return std::stoull(status->body.substr(at + key.size() + 3));
  };
  const uint64_t oldest = number("total_written") - number("len");
  ASSERT_GT(oldest, 60000u) << "the ring still holds the start";
  const std::vector<Segment> segs = segments(run.archive());
  struct Case {
    const char* name;
    std::string query;
    uint64_t start;
    uint64_t count;
  } cases[] = {
      // Across the boundaries of segments 1, 2 and 3, all older than the ring.
      {"archive", "start=16000&count_samples=48000", 16000, 48000},
      // From the archive on into the ring, in one answer.
      {"archive to ring", "start=" + std::to_string(oldest - 8000) + "&count_samples=16000",
       oldest - 8000, 16000},
      // By clock: the second segment's first sample, for a second and a half.
      {"by clock",
       "from=" + std::to_string(segs[1].start_ns / 1'000'000'000) + "." +
           [&] {
             std::string ns = std::to_string(segs[1].start_ns % 1'000'000'000);
             return std::string(9 - ns.size(), '0') + ns;
           }() +
           "&to=" + std::to_string((segs[1].start_ns + 1'500'000'000) / 1'000'000'000) + "." +
           [&] {
             std::string ns = std::to_string((segs[1].start_ns + 1'500'000'000) % 1'000'000'000);
             return std::string(9 - ns.size(), '0') + ns;
           }(),
       segs[1].first, 24000},
  };
  for (const Case& c : cases) {
    for (const char* format : {"raw", "wav", "flac"}) {
      SCOPED_TRACE(std::string(c.name) + " as " + format);
      std::optional<HttpReply> r = http_get(run.port(), "/read?" + c.query + "&format=" + format);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(header(*r, "auralith-start"), std::to_string(c.start));
      EXPECT_EQ(header(*r, "auralith-samples"), std::to_string(c.count));
      EXPECT_FALSE(header(*r, "auralith-start-time").empty());
      const std::string want = counter_bytes(c.start, c.count);
      if (std::string(format) == "raw") {
        EXPECT_TRUE(r->body == want);
      } else if (std::string(format) == "wav") {
        // The header, then exactly the samples.
        ASSERT_GE(r->body.size(), want.size());
        EXPECT_TRUE(r->body.substr(r->body.size() - want.size()) == want);
        EXPECT_EQ(r->body.substr(0, 4), "RIFF");
      } else {
        const std::string file = run.dir().file("window.flac");
        EXPECT_EQ(header(*r, "transfer-encoding"), "chunked");
        write_file(file, dechunked(r->body));
        EXPECT_TRUE(decode(file) == want);
      }
      // A HEAD gets the same head and the GET's length, and no body.
      std::optional<HttpReply> head =
          http_request(run.port(), "HEAD", "/read?" + c.query + "&format=" + format);
      ASSERT_TRUE(head.has_value());
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->body, "");
      EXPECT_EQ(header(*head, "auralith-start"), std::to_string(c.start));
      EXPECT_EQ(header(*head, "content-length"),
                std::string(format) == "flac" ? "" : std::to_string(r->body.size()));
    }
  }
  // Positions neither the ring nor the archive holds get the ring's refusal.
  std::optional<HttpReply> future =
      http_get(run.port(),
               "/read?start=" + std::to_string(number("total_written") * 4) + "&count_samples=2");
  ASSERT_TRUE(future.has_value());
  EXPECT_EQ(future->status, 416);
  // So are times not recorded yet, though the window starts in the archive.
  std::optional<HttpReply> later =
      http_get(run.port(), "/read?from=" + std::to_string(segs[1].start_ns / 1'000'000'000 + 1) +
                               "&to=" + std::to_string(segs[1].start_ns / 1'000'000'000 + 3600));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->status, 416) << later->body;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(pid), 0);
}

TEST(Archive, FloatReadsFromTheArchiveAreBitExact) {
  ArchiveRun run(test::FakeDevice::fixed("FLOAT_LE", 8000, 2));
  const pid_t pid = start_program(run.options({}));
  ASSERT_TRUE(eventually([&] { return segment_count(run.archive()) >= 4; }));
  std::optional<HttpReply> raw =
      http_get(run.port(), "/read?start=16000&count_samples=32000&format=raw");
  std::optional<HttpReply> wav =
      http_get(run.port(), "/read?start=16000&count_samples=32000&format=wav");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(pid), 0);
  ASSERT_TRUE(raw && wav);
  ASSERT_EQ(raw->status, 200) << raw->body;
  ASSERT_EQ(raw->body.size(), 32000u * 4);
  ASSERT_EQ(wav->status, 200) << wav->body;
  const std::string wav_data = wav->body.substr(wav->body.size() - 32000 * 4);
  for (uint64_t i = 0; i < 32000; ++i) {
    const float want = static_cast<float>((16000 + i) % (1u << 24));
    float got = 0;
    float in_wav = 0;
    std::memcpy(&got, raw->body.data() + i * 4, 4);
    std::memcpy(&in_wav, wav_data.data() + i * 4, 4);
    // WAV floats are clamped to -1..1, as every WAV window of the ring is.
    if (std::memcmp(&got, &want, 4) != 0 || in_wav != std::min(want, 1.0f)) {
      ADD_FAILURE() << "sample " << i << ": raw " << got << ", WAV " << in_wav << ", counter "
                    << want;
      break;
    }
  }
}

// The numbers of the JSON array after `"key":` in `body`.
std::vector<float> json_floats(const std::string& body, const std::string& key) {
  std::vector<float> out;
  size_t at = body.find("\"" + key + "\":[");
  if (at == std::string::npos) return out;
  at += key.size() + 4;
  while (at < body.size() && body[at] != ']') {
    char* end = nullptr;
    out.push_back(std::strtof(body.c_str() + at, &end));
    at = static_cast<size_t>(end - body.c_str());
    if (body[at] == ',') ++at;
  }
  return out;
}

// "SECONDS.NANOS", a time as /read and /peaks take it.
std::string time_text(int64_t ns) {
  std::string frac = std::to_string(ns % 1'000'000'000);
  return std::to_string(ns / 1'000'000'000) + "." + std::string(9 - frac.size(), '0') + frac;
}

TEST(Archive, OverviewsByClockReachIntoTheArchiveFromStoredSummaries) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  const pid_t pid = start_program(run.options({}));
  // Eight seconds recorded: the ring (three) holds none of the second segment.
  ASSERT_TRUE(eventually([&] { return segment_count(run.archive()) >= 4; }));
  const std::vector<Segment> segs = segments(run.archive());
  // Every segment has its summary beside it, hidden from `archive check`.
  for (const Segment& s : segs) EXPECT_TRUE(fs::exists(run.archive() + "/." + s.file + ".peaks"));

  // The second segment holds positions 32000..64000: its first second the
  // counter's 32000..32767 and -32768..-17537, its second -17536..-1537.
  // Four slices of its time, less a tenth of a second at each end: the first
  // slice lies in the first second, the last in the second.
  const int64_t tenth = 100'000'000;
  std::optional<HttpReply> old =
      http_get(run.port(), "/peaks?points=4&from=" + time_text(segs[1].start_ns + tenth) +
                               "&to=" + time_text(segs[1].end_ns - tenth));
  ASSERT_TRUE(old.has_value());
  ASSERT_EQ(old->status, 200) << old->body;
  EXPECT_NE(old->body.find("{\"start\":33600,\"end\":"), std::string::npos) << old->body;
  EXPECT_NE(old->body.find("\"start_time\":\""), std::string::npos) << old->body;
  EXPECT_NE(old->body.find("\"gaps\":[]}"), std::string::npos) << old->body;
  const std::vector<float> lo = json_floats(old->body, "min");
  const std::vector<float> hi = json_floats(old->body, "max");
  ASSERT_EQ(lo.size(), 4u) << old->body;
  ASSERT_EQ(hi.size(), 4u) << old->body;
  EXPECT_EQ(lo[0], -1.0f);
  EXPECT_EQ(hi[0], 32767.0f / 32768.0f);
  EXPECT_EQ(lo[3], -17536.0f / 32768.0f);
  EXPECT_EQ(hi[3], -1537.0f / 32768.0f);

  // From the archive on into the ring, up to the newest sample: every slice
  // holds audio, the counter's rising run of values.
  std::optional<HttpReply> across =
      http_get(run.port(), "/peaks?points=40&from=" + time_text(segs[1].start_ns + tenth));
  ASSERT_TRUE(across.has_value());
  ASSERT_EQ(across->status, 200) << across->body;
  EXPECT_NE(across->body.find("{\"start\":33600,\"end\":"), std::string::npos) << across->body;
  EXPECT_NE(across->body.find("\"end_time\":\""), std::string::npos) << across->body;
  const std::vector<float> alo = json_floats(across->body, "min");
  const std::vector<float> ahi = json_floats(across->body, "max");
  ASSERT_EQ(alo.size(), 40u) << across->body;
  ASSERT_EQ(ahi.size(), 40u);
  for (size_t i = 0; i < alo.size(); ++i) EXPECT_LT(alo[i], ahi[i]) << "slice " << i;
  const size_t end_at = across->body.find("\"end\":") + 6;
  const uint64_t end = std::stoull(across->body.substr(end_at));
  EXPECT_GE(end, segs.back().first + segs.back().samples)
      << "the end is the ring's newest sample: " << across->body;

  // The status says how far back the archive reaches.
  std::optional<HttpReply> status = http_get(run.port(), "/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->body.find(",\"archive\":{\"oldest_time\":\""), std::string::npos)
      << status->body;
  EXPECT_NE(status->body.find("\"state\":\"ok\"}}"), std::string::npos) << status->body;
  // Before anything was recorded, neither holds the time: the ring refuses.
  std::optional<HttpReply> before = http_get(run.port(), "/peaks?points=4&from=1000&to=2000");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->status, 416) << before->body;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(pid), 0);
}

// The dashboard says so while the archive's disk refuses writes.
TEST(Archive, TheDashboardShowsAStoppedArchive) {
  ServeSession session;
  session.set_alsa_config(test::write_fake_alsa_config(
      {test::FakeDevice::fixed("S16_LE", 8000, 2), {}}, session.dir().file("fake.conf")));
  SmallDisk disk(session.dir().file("arch"));
  if (!disk.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
  PtyProcess& p = session.start(
      {"--ring-minutes", "0.05", "--archive", "arch", "--archive-segment-seconds", "1"});
  ASSERT_TRUE(session.wait_for_dashboard("mic:default")) << p.screen_text();
  ASSERT_TRUE(eventually([&] { return segment_count(session.dir().file("arch")) >= 1; }));
  fill(session.dir().file("arch/.filler"));
  EXPECT_TRUE(p.wait_for_screen("archive stopped: its disk refuses writes", kPatience))
      << p.screen_text();
  fs::remove(session.dir().file("arch/.filler"));
  p.signal(SIGTERM);
  EXPECT_TRUE(p.wait_exit(kPatience).has_value());
}

}  // namespace
}  // namespace auralith::testing
