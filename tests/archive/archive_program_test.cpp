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
                      std::mt19937& random, std::string& said) {
  const pid_t pid = start_program(run.options(extra));
  ASSERT_TRUE(eventually([&] { return segment_count(run.archive()) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(wait_for_exit(pid), 128 + SIGKILL);
  std::vector<std::string> again = extra;
  again.insert(again.end(), {"--run-seconds", "3"});
  RunResult second = run.run(again);
  said = second.err;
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
    std::string said;
    kill_and_restart(run, extra, random, said);
    RunResult check = run.command({"archive", "check", "arch"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // No half-written segment is left behind.
    for (const auto& entry : fs::directory_iterator(run.archive())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
    }
    expect_positions_accounted(run.archive());
    const std::vector<Segment> segs = segments(run.archive());
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().run, 2);
    // Both runs are ended: the second by its stop, the first by the
    // ring file's catch-up or, without one, at the next start with its
    // last archived segment.
    EXPECT_EQ(sql(run.archive(), "SELECT count(*) FROM runs WHERE ended_ns IS NOT NULL"), "2\n");
    if (!ring_file) {
      EXPECT_EQ(sql(run.archive(),
                    "SELECT ended_ns = (SELECT max(end_ns) FROM segments WHERE "
                    "run = 1) FROM runs WHERE id = 1"),
                "1\n");
      EXPECT_NE(said.find("archive run 1 was killed"), std::string::npos) << said;
    }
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

// Every file of `dir`, hidden ones too, by name, with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = read_file(entry.path());
  }
  return out;
}

// An archive of a few segments from a run that stopped in order.
const ArchiveRun& sound_archive() {
  static const ArchiveRun* run = [] {
    auto* r = new ArchiveRun(test::FakeDevice::fixed("S16_LE", 8000, 2));
    EXPECT_EQ(r->run({"--run-seconds", "5"}).status, 0);
    return r;
  }();
  return *run;
}

// A copy of sound_archive() as the archive of a run of its own.
void copy_sound_archive(const ArchiveRun& run) {
  fs::copy(sound_archive().archive(), run.archive(), fs::copy_options::recursive);
}

std::string temporary_name(const std::string& file) { return "." + file + ".0123abcd.part"; }

TEST(Archive, AStartRefusesAnArchiveItCannotAccountForAndChangesNothing) {
  const std::vector<Segment> segs = segments(sound_archive().archive());
  ASSERT_GE(segs.size(), 2u);
  const Segment& newest = segs.back();
  const std::string bytes_of_second =
      std::to_string(fs::file_size(sound_archive().archive() + "/" + segs[1].file));
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> spoil;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"a missing catalogue",
       [](const std::string& d) {
         fs::remove(d + "/catalogue.sqlite");
         write_file(d + "/x.wv", "ab");
       },
       "catalogue.sqlite is missing but the folder holds " + std::to_string(segs.size() + 1) +
           " segment files"},
      {"an empty catalogue",
       [](const std::string& d) { fs::resize_file(d + "/catalogue.sqlite", 0); },
       "catalogue.sqlite is empty but the folder holds " + std::to_string(segs.size()) +
           " segment files"},
      {"a truncated catalogue",
       [](const std::string& d) {
         const std::string path = d + "/catalogue.sqlite";
         fs::resize_file(path, fs::file_size(path) / 2);
       },
       "catalogue.sqlite is damaged ("},
      {"a catalogue of random bytes",
       [](const std::string& d) {
         std::mt19937 random(7);
         std::string noise(8192, '\0');
         for (char& c : noise) c = static_cast<char>(random());
         write_file(d + "/catalogue.sqlite", noise);
       },
       "catalogue.sqlite is damaged (SQLite: file is not a database)"},
      {"a newer catalogue", [](const std::string& d) { sql(d, "PRAGMA user_version = 2"); },
       "catalogue.sqlite: it has schema version 2, written by a newer program; this program reads "
       "versions up to 1"},
      {"a time before its run",
       [&](const std::string& d) {
         sql(d, "UPDATE segments SET start_ns = 200000000000000000 WHERE file = '" + segs[0].file +
                    "'");
       },
       "catalogue.sqlite holds impossible values (segment " + segs[0].file + ")"},
      {"a segment that ends before it starts",
       [&](const std::string& d) {
         sql(d, "UPDATE segments SET end_ns = start_ns - 1 WHERE file = '" + segs[1].file + "'");
       },
       "catalogue.sqlite holds impossible values (segment " + segs[1].file + ")"},
      {"files that only look like segments",
       [](const std::string& d) {
         write_file(d + "/x.wv", "ab");
         write_file(d + "/20991231T000000.000Z.flac", "never written by a run");
       },
       "catalogue.sqlite has no row for 2 audio files (20991231T000000.000Z.flac, x.wv)"},
      {"a segment gone", [&](const std::string& d) { fs::remove(d + "/" + segs[0].file); },
       "catalogue.sqlite names segment " + segs[0].file + ", which is not in the folder"},
      {"a segment cut short",
       [&](const std::string& d) { fs::resize_file(d + "/" + segs[1].file, 10); },
       "segment " + segs[1].file + " holds 10 bytes where catalogue.sqlite says " +
           bytes_of_second},
      // Not the bytes its row says: not the file whose rename a stop cut off.
      {"the newest segment's temporary file, damaged",
       [&](const std::string& d) {
         const std::string temp = d + "/" + temporary_name(newest.file);
         fs::rename(d + "/" + newest.file, temp);
         std::fstream f(temp, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('\x5a');
       },
       "catalogue.sqlite names segment " + newest.file + ", which is not in the folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
    copy_sound_archive(run);
    c.spoil(run.archive());
    const std::map<std::string, std::string> before = snapshot(run.archive());
    RunResult served = run.run({"--run-seconds", "1"});
    EXPECT_EQ(served.status, 1);
    EXPECT_NE(served.err.find("archive arch refused: " + c.fault), std::string::npos) << served.err;
    EXPECT_NE(served.err.find("; nothing in it was changed, and `auralith archive rebuild arch` "
                              "repairs it"),
              std::string::npos)
        << served.err;
    EXPECT_TRUE(snapshot(run.archive()) == before) << "the archive changed";
  }
}

TEST(Archive, AStartPutsRightWhatAStopProvablyLeftHalfDone) {
  const std::vector<Segment> segs = segments(sound_archive().archive());
  ASSERT_GE(segs.size(), 2u);
  const Segment& oldest = segs.front();
  const Segment& newest = segs.back();
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> leave;
    // The segment file expected in place afterwards, or gone.
    std::string file;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {"a rename cut off after the row",
       [&](const std::string& d) {
         fs::rename(d + "/" + newest.file, d + "/" + temporary_name(newest.file));
       },
       newest.file, true},
      {"a removal cut off before the row went",
       [&](const std::string& d) {
         fs::rename(d + "/" + oldest.file, d + "/." + oldest.file + ".retired");
       },
       oldest.file, true},
      {"a removal cut off after the row went",
       [&](const std::string& d) {
         sql(d, "DELETE FROM segments WHERE file = '" + oldest.file + "'");
         fs::rename(d + "/" + oldest.file, d + "/." + oldest.file + ".retired");
       },
       oldest.file, false},
      {"a segment written but never entered",
       [&](const std::string& d) {
         write_file(d + "/" + temporary_name("20991231T000000.000Z.flac"), "sealed, no row");
       },
       "20991231T000000.000Z.flac", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
    copy_sound_archive(run);
    const std::string original = read_file(run.archive() + "/" + c.file);
    c.leave(run.archive());
    RunResult served = run.run({"--run-seconds", "1"});
    ASSERT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(fs::exists(run.archive() + "/" + c.file), c.in_place);
    if (c.in_place) {
      EXPECT_EQ(read_file(run.archive() + "/" + c.file), original);
    }
    for (const auto& entry : fs::directory_iterator(run.archive())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".retired")) << name;
    }
    RunResult check = run.command({"archive", "check", "arch"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  // A folder with an empty catalogue and no segment files is a new archive.
  ArchiveRun fresh(test::FakeDevice::fixed("S16_LE", 8000, 2));
  fs::create_directory(fresh.archive());
  write_file(fresh.archive() + "/catalogue.sqlite", "");
  RunResult served = fresh.run({"--run-seconds", "3"});
  ASSERT_EQ(served.status, 0) << served.err;
  EXPECT_GE(segment_count(fresh.archive()), 1u);
}

// The lines of a call trace from sync_trace_shim.cpp.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool wal_synced(const std::vector<std::string>& lines, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if ((lines[i].starts_with("fsync ") || lines[i].starts_with("fdatasync ")) &&
        lines[i].ends_with("/catalogue.sqlite-wal")) {
      return true;
    }
  }
  return false;
}

TEST(Archive, EveryRowIsOnTheDiskBeforeItsFileIsPlacedOrDeleted) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  RunOptions o = run.options({"--run-seconds", "9", "--archive-keep", "3s"});
  o.err_file.clear();
  const std::string trace = run.dir().file("trace.txt");
  o.env.push_back(std::string("LD_PRELOAD=") + AURALITH_SYNC_TRACE_SHIM);
  o.env.push_back("AURALITH_SYNC_TRACE=" + trace);
  o.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  RunResult served = run_program(o);
  ASSERT_EQ(served.status, 0) << served.err;
  const std::vector<std::string> lines = lines_of(read_file(trace));
  const std::string dir = fs::canonical(run.archive()).string() + "/";
  size_t placed = 0;
  size_t deleted = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::istringstream words(lines[i]);
    std::string call, from, to;
    words >> call >> from >> to;
    if (call == "rename" && from.starts_with(dir + ".") && from.ends_with(".part") &&
        !to.ends_with(".peaks")) {
      // A segment put in place: its row was synced after the file was.
      size_t sealed = 0;
      while (sealed < i && lines[sealed] != "fsync " + from &&
             lines[sealed] != "fdatasync " + from) {
        ++sealed;
      }
      ASSERT_LT(sealed, i) << "never synced: " << from;
      EXPECT_TRUE(wal_synced(lines, sealed, i)) << "placed before its row was synced: " << to;
      ++placed;
    }
    if (call == "unlink" && from.ends_with(".retired")) {
      // A segment deleted: its row's removal was synced after it was retired.
      size_t retired = i;
      while (retired > 0 &&
             !(lines[retired].starts_with("rename ") && lines[retired].ends_with(" " + from))) {
        --retired;
      }
      ASSERT_NE(retired, 0u) << "never retired: " << from;
      EXPECT_TRUE(wal_synced(lines, retired, i)) << "deleted before its row's removal: " << from;
      ++deleted;
    }
  }
  EXPECT_GE(placed, 3u);
  EXPECT_GE(deleted, 1u);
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

std::optional<uint64_t> metric_value(uint16_t port, const std::string& name) {
  const std::string line = metric_line(port, name);
  if (line.empty()) return std::nullopt;
  return std::stoull(line.substr(name.size() + 1));
}

TEST(Archive, ADiskFullForLongerThanTheRingIsTriedOnceASecond) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  SmallDisk disk(run.archive());
  if (!disk.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
  const pid_t pid = start_program(run.options({}));
  ASSERT_TRUE(eventually([&] { return segment_count(run.archive()) >= 1; }));
  const std::string filler = run.archive() + "/.filler";
  fill(filler);
  const std::string errors = "auralith_archive_errors_total";
  ASSERT_TRUE(eventually([&] {
    return metric_line(run.port(), "auralith_archive_stopped") == "auralith_archive_stopped 1";
  }));
  const auto since = steady_clock::now();
  const uint64_t first = metric_value(run.port(), errors).value_or(0);
  // Long enough for the ring (3 s) to lap the stopped archiver: every try
  // after that finds its samples gone as well.
  ASSERT_TRUE(
      eventually([&] { return metric_value(run.port(), errors).value_or(0) >= first + 5; }));
  const uint64_t tries = metric_value(run.port(), errors).value_or(0) - first;
  const double seconds = std::chrono::duration<double>(steady_clock::now() - since).count();
  EXPECT_LE(static_cast<double>(tries), seconds + 2) << tries << " tries in " << seconds << " s";
  fs::remove(filler);
  EXPECT_TRUE(eventually([&] {
    return metric_line(run.port(), "auralith_archive_stopped") == "auralith_archive_stopped 0";
  })) << read_file(run.dir().file("err.txt"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(pid), 0);
  EXPECT_EQ(occurrences(read_file(run.dir().file("err.txt")), "archive stopped: "), 1u)
      << read_file(run.dir().file("err.txt"));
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

// Every file of an archive directory, hidden ones too, with its bytes.
std::map<std::string, std::string> folder(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out[entry.path().filename().string()] = read_file(entry.path().string());
  }
  return out;
}

// The catalogue's rows as the sqlite3 shell prints them, ids left out.
std::string rows(const std::string& dir) {
  return sql(dir,
             "SELECT run, first_position, samples, start_ns, end_ns, file, codec, bytes, checksum "
             "FROM segments ORDER BY run, first_position") +
         sql(dir,
             "SELECT run, position, samples, start_ns, end_ns, cause FROM gaps "
             "ORDER BY start_ns, run") +
         sql(dir, "SELECT id, started_ns, sample_rate, channels, sample_format, source FROM runs");
}

// A catalogue lost or damaged: `archive check` and `list` refuse it, saying
// so, and leave the folder as it was; `archive rebuild` writes the rows
// again from the segment files, exactly, and keeps the damaged catalogue
// aside; a service started on the rebuilt archive reads the archived audio
// sample-exact by clock, and no rebuild runs while it keeps the archive.
TEST(Archive, ADamagedCatalogueIsRefusedByCheckAndListAndRebuiltFromTheSegments) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  ASSERT_EQ(run.run({"--run-seconds", "7"}).status, 0);
  const std::vector<Segment> segs = segments(run.archive());
  ASSERT_GE(segs.size(), 3u);
  const std::string original = rows(run.archive());
  const std::string hint =
      "; `auralith archive rebuild {}` writes a new one from the segment files\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& catalogue)> damage;
    std::string refusal;  // after "Error: ", with DIR for the directory
  } cases[] = {
      {"deleted", [](const std::string& c) { fs::remove(c); },
       "no archive catalogue in DIR: catalogue.sqlite is missing; `auralith archive rebuild DIR` "
       "writes one from the segment files\n"},
      {"emptied", [](const std::string& c) { fs::resize_file(c, 0); },
       "the archive catalogue DIR/catalogue.sqlite is empty" + hint},
      {"truncated", [](const std::string& c) { fs::resize_file(c, 5000); },
       "the archive catalogue DIR/catalogue.sqlite is cut short: its header counts "},
      {"another program's database",
       [](const std::string& c) {
         fs::remove(c);
         shell_output("sqlite3 " + quoted(c) + " 'CREATE TABLE notes (line TEXT)'");
       },
       "the archive catalogue DIR/catalogue.sqlite holds no archive catalogue" + hint},
      {"random bytes",
       [](const std::string& c) {
         std::mt19937 random(7);
         std::string bytes(8192, '\0');
         for (char& b : bytes) b = static_cast<char>(random());
         write_file(c, bytes);
       },
       "the archive catalogue DIR/catalogue.sqlite is not an SQLite database" + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("arch-") + std::to_string(&c - cases);
    const std::string path = run.dir().file(dir);
    fs::copy(run.archive(), path);
    c.damage(path + "/catalogue.sqlite");
    const std::map<std::string, std::string> before = folder(path);
    std::string refusal = c.refusal;
    for (size_t at; (at = refusal.find("DIR")) != std::string::npos;) refusal.replace(at, 3, dir);
    for (size_t at; (at = refusal.find("{}")) != std::string::npos;) refusal.replace(at, 2, dir);
    for (const char* action : {"check", "list"}) {
      RunResult r = run.command({"archive", action, dir});
      EXPECT_EQ(r.status, 1) << action;
      EXPECT_EQ(r.out, "") << action;
      EXPECT_TRUE(r.err.starts_with("Error: " + refusal)) << action << ": " << r.err;
      EXPECT_NE(r.err.find("`auralith archive rebuild " + dir + "`"), std::string::npos) << r.err;
      EXPECT_TRUE(folder(path) == before) << action << " changed the folder";
    }
    RunResult rebuilt = run.command({"archive", "rebuild", dir});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    const std::string said = "rebuilt the catalogue of " + dir + " from " +
                             std::to_string(segs.size()) + " segments in 1 run, with 0 gap rows";
    EXPECT_TRUE(rebuilt.out.starts_with(said)) << rebuilt.out;
    if (std::string(c.name) == "deleted") {
      EXPECT_EQ(rebuilt.out, said + "; there was no catalogue before\n");
    } else {
      // The damaged catalogue is kept, byte for byte, under a name that says when.
      const std::string prefix = said + "; the old catalogue is now catalogue.replaced-";
      ASSERT_TRUE(rebuilt.out.starts_with(prefix)) << rebuilt.out;
      const std::string aside =
          rebuilt.out.substr(prefix.size() - 19, rebuilt.out.size() - 1 - (prefix.size() - 19));
      EXPECT_TRUE(aside.ends_with("Z.sqlite")) << aside;
      EXPECT_EQ(read_file(path + "/" + aside), before.at("catalogue.sqlite"));
    }
    RunResult check = run.command({"archive", "check", dir});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "");
    RunResult list = run.command({"archive", "list", dir});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(static_cast<size_t>(std::count(list.out.begin(), list.out.end(), '\n')), segs.size());
    EXPECT_NE(list.out.find("run 1  positions 0..32000  "), std::string::npos) << list.out;
    // The rows the archiver wrote, exactly.
    EXPECT_EQ(rows(path), original);
    EXPECT_EQ(sql(path, "PRAGMA journal_mode"), "wal\n");
    for (const auto& [name, bytes] : folder(path)) {
      EXPECT_FALSE(name.starts_with(".catalogue")) << name;
    }
  }

  // A service on the rebuilt archive reads the first run's audio by clock.
  fs::remove(run.archive() + "/catalogue.sqlite");
  ASSERT_EQ(run.command({"archive", "rebuild", "arch"}).status, 0);
  const pid_t pid = start_program(run.options({}));
  ASSERT_TRUE(eventually([&] { return segment_count(run.archive()) > segs.size(); }));
  auto at = [](int64_t ns) {
    std::string frac = std::to_string(ns % 1'000'000'000);
    return std::to_string(ns / 1'000'000'000) + "." + std::string(9 - frac.size(), '0') + frac;
  };
  std::optional<HttpReply> r =
      http_get(run.port(), "/read?from=" + at(segs[1].start_ns) +
                               "&to=" + at(segs[1].start_ns + 1'500'000'000) + "&format=raw");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(header(*r, "auralith-start"), std::to_string(segs[1].first));
  EXPECT_TRUE(r->body == counter_bytes(segs[1].first, 24000));
  // Listing reads alongside the service, through its write-ahead log.
  RunResult listed = run.command({"archive", "list", "arch"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_GT(static_cast<size_t>(std::count(listed.out.begin(), listed.out.end(), '\n')),
            segs.size());
  // No rebuild while a service keeps the archive.
  const std::map<std::string, std::string> kept = folder(run.archive());
  RunResult refused = run.command({"archive", "rebuild", "arch"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: archive arch is in use by another service\n");
  EXPECT_TRUE(fs::exists(run.archive() + "/catalogue.sqlite"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(pid), 0);
  EXPECT_EQ(run.command({"archive", "check", "arch"}).status, 0);
}

// A stop can leave a segment under a hidden name: one retention was
// removing, or one sealed whose rename into place did not happen. With the
// catalogue lost too, a rebuild puts both back under their names, moves a
// stray file named like a segment aside, and a service then starts on the
// folder that it refused before.
TEST(Archive, RebuildPutsBackHiddenSegmentsAndTheRefusedServiceStartsAfterIt) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  ASSERT_EQ(run.run({"--run-seconds", "5"}).status, 0);
  const std::vector<Segment> segs = segments(run.archive());
  ASSERT_GE(segs.size(), 2u);
  const std::string original = rows(run.archive());
  const std::string a = run.archive() + "/";
  const std::string retired = "." + segs[0].file + ".retired";
  const std::string sealed = "." + segs[1].file + ".0123abcd.part";
  fs::rename(a + segs[0].file, a + retired);
  fs::rename(a + segs[1].file, a + sealed);
  write_file(a + "20991231T000000.000Z.flac", "not audio");
  fs::remove(a + "catalogue.sqlite");

  RunResult refused = run.run({"--run-seconds", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("`auralith archive rebuild arch` repairs it"), std::string::npos)
      << refused.err;

  RunResult rebuilt = run.command({"archive", "rebuild", "arch"});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_TRUE(rebuilt.out.starts_with("put back: " + segs[0].file + " (from " + retired +
                                      ")\nput back: " + segs[1].file + " (from " + sealed +
                                      ")\nleft out: 20991231T000000.000Z.flac: "))
      << rebuilt.out;
  EXPECT_TRUE(rebuilt.out.ends_with(
      "1 file named like segments moved into arch/left-out, where a service does not look\n"))
      << rebuilt.out;
  EXPECT_EQ(read_file(a + "left-out/20991231T000000.000Z.flac"), "not audio");
  EXPECT_EQ(rows(run.archive()), original);
  for (const Segment& seg : segs) expect_i16_counter(run.archive(), seg);

  RunResult started = run.run({"--run-seconds", "1"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(run.command({"archive", "check", "arch"}).out, "");
}

// Two runs and what lies between them come back as the archiver wrote them;
// files that are not readable segments are named, those named like segments
// moved into left-out (a service would refuse them), the others left in
// place; a service then starts on the folder; segments
// whose summaries are gone get runs of their own consecutive stretches, with
// positions from 0 and times from their names.
TEST(Archive, RebuildKeepsRunsAndGapsLeavesOtherFilesAndDerivesWhatSummariesLack) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  ASSERT_EQ(run.run({"--run-seconds", "5"}).status, 0);
  ASSERT_EQ(run.run({"--run-seconds", "5"}).status, 0);
  const std::vector<Segment> segs = segments(run.archive());
  ASSERT_EQ(sql(run.archive(), "SELECT count(*) FROM gaps WHERE cause = 'downtime'"), "1\n");
  const std::string original = rows(run.archive());
  const std::string a = run.archive() + "/";
  write_file(a + "notes.txt", "not audio");
  write_file(a + "20261216T000000.000Z.flac", std::string(300, 'x'));
  // A segment cut short: its header still counts every sample.
  fs::copy_file(a + segs[0].file, a + "20261216T000001.000Z.flac");
  fs::resize_file(a + "20261216T000001.000Z.flac", fs::file_size(a + segs[0].file) / 2);
  const std::map<std::string, std::string> strays = {
      {"notes.txt", read_file(a + "notes.txt")},
      {"20261216T000000.000Z.flac", read_file(a + "20261216T000000.000Z.flac")},
      {"20261216T000001.000Z.flac", read_file(a + "20261216T000001.000Z.flac")}};
  RunResult rebuilt = run.command({"archive", "rebuild", "arch"});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  std::istringstream lines(rebuilt.out);
  std::string line;
  std::vector<std::string> said;
  while (std::getline(lines, line)) said.push_back(line);
  ASSERT_EQ(said.size(), 6u) << rebuilt.out;
  EXPECT_TRUE(said[0].starts_with("left out: 20261216T000000.000Z.flac: ")) << said[0];
  EXPECT_TRUE(said[1].starts_with("left out: 20261216T000001.000Z.flac: ")) << said[1];
  EXPECT_EQ(said[2],
            "left out: notes.txt: not named as a segment (TIME.flac, TIME.wv or TIME.wav)");
  EXPECT_TRUE(said[3].starts_with("rebuilt the catalogue of arch from " +
                                  std::to_string(segs.size()) +
                                  " segments in 2 runs, with 1 gap row; "
                                  "the old catalogue is now catalogue.replaced-"))
      << said[3];
  EXPECT_EQ(said[4],
            "2 files named like segments moved into arch/left-out, where a service does not look");
  EXPECT_EQ(said[5], "1 file left out and left in place");
  for (const auto& [name, bytes] : strays) {
    EXPECT_EQ(read_file(name.ends_with(".flac") ? a + "left-out/" + name : a + name), bytes)
        << name;
  }
  EXPECT_EQ(rows(run.archive()), original);
  RunResult check = run.command({"archive", "check", "arch"});
  EXPECT_EQ(check.out, "extra: notes.txt\n");

  // Without summaries: the same files, the stretches found from names and lengths.
  fs::remove_all(a + "left-out");
  fs::remove(a + "notes.txt");
  for (const Segment& s : segs) fs::remove(a + "." + s.file + ".peaks");
  rebuilt = run.command({"archive", "rebuild", "arch"});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_NE(rebuilt.out.find(" segments in 2 runs, with 1 gap row; " + std::to_string(segs.size()) +
                             " segments had no facts in a summary: runs, positions and times "
                             "derived from names and headers; the old catalogue is now "),
            std::string::npos)
      << rebuilt.out;
  check = run.command({"archive", "check", "arch"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const std::vector<Segment> derived = segments(run.archive());
  ASSERT_EQ(derived.size(), segs.size());
  for (size_t i = 0; i < segs.size(); ++i) {
    SCOPED_TRACE(segs[i].file);
    EXPECT_EQ(derived[i].file, segs[i].file);
    EXPECT_EQ(derived[i].run, segs[i].run);
    EXPECT_EQ(derived[i].first, segs[i].first);
    EXPECT_EQ(derived[i].samples, segs[i].samples);
    EXPECT_LE(std::abs(derived[i].start_ns - segs[i].start_ns), 1'000'000);
  }
  expect_positions_accounted(run.archive());
}

// Float streams (WavPack) and streams of more than 8 channels (WAV) rebuild
// as 16-bit FLAC ones do, with their summaries and without.
TEST(Archive, RebuildReadsEveryKindOfSegment) {
  for (const auto& [device, extension] :
       {std::pair(test::FakeDevice::fixed("FLOAT_LE", 8000, 2), ".wv"),
        std::pair(test::FakeDevice::fixed("S16_LE", 8000, 10), ".wav")}) {
    SCOPED_TRACE(extension);
    ArchiveRun run(device);
    ASSERT_EQ(run.run({"--run-seconds", "5"}).status, 0);
    const std::vector<Segment> segs = segments(run.archive());
    ASSERT_GE(segs.size(), 2u);
    EXPECT_TRUE(segs[0].file.ends_with(extension)) << segs[0].file;
    const std::string original = rows(run.archive());
    fs::remove(run.archive() + "/catalogue.sqlite");
    RunResult rebuilt = run.command({"archive", "rebuild", "arch"});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(rows(run.archive()), original);
    EXPECT_EQ(run.command({"archive", "check", "arch"}).out, "");
    for (const Segment& s : segs) fs::remove(run.archive() + "/." + s.file + ".peaks");
    ASSERT_EQ(run.command({"archive", "rebuild", "arch"}).status, 0);
    EXPECT_EQ(run.command({"archive", "check", "arch"}).out, "");
    EXPECT_EQ(sql(run.archive(), "SELECT sample_format, source FROM runs"),
              std::string(extension) == ".wv" ? "F32 rebuilt\n" : "I16 rebuilt\n");
    const std::vector<Segment> derived = segments(run.archive());
    ASSERT_EQ(derived.size(), segs.size());
    EXPECT_EQ(derived.back().first + derived.back().samples,
              segs.back().first + segs.back().samples);
  }
}

// `archive check` holds each row against its file's header and summary and
// against the next row of its run: a line for each disagreement.
TEST(Archive, CheckNamesRowsThatDisagreeWithTheFilesOrTheNextRow) {
  ArchiveRun run(test::FakeDevice::fixed("S16_LE", 8000, 2));
  ASSERT_EQ(run.run({"--run-seconds", "9"}).status, 0);
  const std::vector<Segment> segs = segments(run.archive());
  ASSERT_GE(segs.size(), 4u);
  ASSERT_EQ(segs[1].first, 32000u);
  const std::string f0 = segs[0].file, f1 = segs[1].file, f2 = segs[2].file, f3 = segs[3].file;
  struct Case {
    const char* name;
    std::string edit;
    std::vector<std::string> lines;
  } cases[] = {
      {"a shifted first position",
       "UPDATE segments SET first_position = 32100 WHERE file = '" + f1 + "'",
       {"position: " + f1 + ": catalogued first position 32100, its summary says 32000",
        "hole: positions 32000..32100 of run 1, between " + f0 + " and " + f1 +
            ", are in no segment or gap row",
        "overlap: " + f1 + " and " + f2 + " both hold positions 64000..64100 of run 1"}},
      {"a sample count the header does not have",
       "UPDATE segments SET samples = 32002 WHERE file = '" + f2 + "'",
       {"samples: " + f2 + ": catalogued 32002, its header says 32000",
        "overlap: " + f2 + " and " + f3 + " both hold positions 96000..96002 of run 1"}},
      {"a hole without a gap row",
       "DELETE FROM segments WHERE file = '" + f1 + "'",
       {"hole: positions 32000..64000 of run 1, between " + f0 + " and " + f2 +
            ", are in no segment or gap row",
        "extra: " + f1}},
      {"a hole a gap row explains",
       "DELETE FROM segments WHERE file = '" + f1 +
           "'; INSERT INTO gaps (run, position, samples, start_ns, end_ns, cause) VALUES (1, "
           "32000, 32000, 0, 0, 'ring_lapped')",
       {"extra: " + f1}},
  };
  const std::string pristine = run.dir().file("pristine.sqlite");
  fs::copy_file(run.archive() + "/catalogue.sqlite", pristine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(pristine, run.archive() + "/catalogue.sqlite",
                  fs::copy_options::overwrite_existing);
    sql(run.archive(), c.edit);
    RunResult check = run.command({"archive", "check", "arch"});
    std::string want;
    for (const std::string& l : c.lines) want += l + "\n";
    EXPECT_EQ(check.out, want);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "Error: archive arch has " + std::to_string(c.lines.size()) + " fault" +
                             (c.lines.size() == 1 ? "" : "s") + "\n");
  }
}

}  // namespace
}  // namespace auralith::testing
