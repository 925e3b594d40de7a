// Clips through the built program on the fake capture device: a clip of
// seconds before and after now holds exactly the counter signal over its
// span, also when it is longer than the ring; the key k, SIGUSR1 and
// `auralith clip` keep clips; bad requests are refused with their status; a
// pending clip survives a kill with a ring file; and a level trigger keeps
// one clip per tone burst. A clip that cannot be written (a full disk, a
// folder gone) ends failed and stays listed; pending clips are capped; ids
// are never given twice, across a kill -9 and a delete; a pending list
// naming a file outside the clips folder writes nothing there; a stale
// temporary file is swept and an orphan clip file adopted; and a read-only
// home does not stop a run that keeps no clip.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "fixtures/fake_alsa.h"
#include "serve/serve_session.h"
#include "support/read_file.h"
#include "support/run_program.h"
#include "support/webhook_sink.h"

namespace auralith::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr uint64_t kRate = 8000;
constexpr uint64_t kChannels = 2;

// Polls `done` until it holds or the patience runs out.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The 16-bit samples of a FLAC or WAV file, decoded by sox.
std::vector<int16_t> decode_with_sox(const std::string& path) {
  const std::string raw = path + ".raw";
  CommandResult r = run_command("sox '" + path + "' -t raw -e signed -b 16 -L '" + raw + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string bytes = read_file(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Whether `samples` is the counter signal from position `start` on (sample
// k holds k, wrapping at 16 bits). Names the first wrong sample.
::testing::AssertionResult is_counter_from(const std::vector<int16_t>& samples, uint64_t start) {
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto want = static_cast<int16_t>(static_cast<uint16_t>((start + i) & 0xffff));
    if (samples[i] != want) {
      return ::testing::AssertionFailure()
             << "sample " << i << " holds " << samples[i] << ", not " << want;
    }
  }
  return ::testing::AssertionSuccess();
}

class ClipsRun : public ::testing::Test {
 protected:
  void use_device(const test::FakeDevice& device) {
    session_.set_alsa_config(
        test::write_fake_alsa_config({device, {}}, session_.dir().file("fake.conf")));
  }
  void SetUp() override { use_device(test::FakeDevice::fixed("S16_LE", kRate, kChannels)); }

  std::string clips_dir() const {
    return clips_dir_.empty() ? session_.dir().file("clips") : clips_dir_;
  }

  // serve without its dashboard, logging to its standard error.
  PtyProcess& start_headless(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--headless", "--clips-dir", clips_dir()};
    args.insert(args.end(), extra.begin(), extra.end());
    PtyProcess& p = session_.start(args);
    EXPECT_TRUE(wait_for_samples(session_.port(), kRate * kChannels)) << p.stderr_text();
    return p;
  }

  // Starts serve with its clips in clips/ and waits for `seconds` of audio.
  PtyProcess& start(std::vector<std::string> extra, double seconds = 2) {
    std::vector<std::string> args = {"--clips-dir", clips_dir()};
    args.insert(args.end(), extra.begin(), extra.end());
    PtyProcess& p = session_.start(args);
    EXPECT_TRUE(session_.wait_for_dashboard("mic:default")) << p.screen_text() << p.stderr_text();
    EXPECT_TRUE(
        wait_for_samples(session_.port(), static_cast<uint64_t>(seconds * kRate * kChannels)));
    return p;
  }

  json::object posted(const std::string& query) {
    auto r = http_request(session_.port(), "POST", "/clips" + query);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->status, 202) << query << ": " << r->body;
    if (r->status != 202) return {};
    return json::parse(r->body).as_object();
  }

  json::array listed() {
    auto r = http_get(session_.port(), "/clips");
    if (!r || r->status != 200) return {};
    return json::parse(r->body).as_array();
  }

  // Waits for clip `id` to be saved; its entry in GET /clips.
  json::object saved(uint64_t id) {
    json::object found;
    EXPECT_TRUE(eventually([&] {
      for (const json::value& v : listed()) {
        if (v.at("id").to_number<uint64_t>() == id && v.at("state").as_string() == "saved") {
          found = v.as_object();
          return true;
        }
      }
      return false;
    })) << "clip "
        << id << " was not saved";
    return found;
  }

  // Waits for clip `id` to be listed as failed; its entry in GET /clips.
  json::object failed(uint64_t id) {
    json::object found;
    EXPECT_TRUE(eventually([&] {
      for (const json::value& v : listed()) {
        if (v.at("id").to_number<uint64_t>() == id && v.at("state").as_string() == "failed") {
          found = v.as_object();
          return true;
        }
      }
      return false;
    })) << "clip "
        << id << " did not fail";
    return found;
  }

  ServeSession session_;
  std::string clips_dir_;  // none: clips/ in the scratch directory
};

// A tmpfs mounted on `dir` for one test (`options` as mount -o takes them),
// unmounted when it goes: lazily, since the program may still hold a file
// there.
class Tmpfs {
 public:
  Tmpfs(std::string dir, const std::string& options) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    const CommandResult r =
        run_command("mount -t tmpfs -o " + options + " tmpfs '" + dir_ + "' 2>&1");
    mounted_ = r.status == 0;
    why_ = r.out;
  }
  ~Tmpfs() {
    if (mounted_) run_command("umount -l '" + dir_ + "' 2>&1");
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

uint64_t number(const json::object& o, const char* key) { return o.at(key).to_number<uint64_t>(); }

std::string sidecar_of(const std::string& path) {
  return path.substr(0, path.rfind('.')) + ".json";
}

TEST_F(ClipsRun, AClipIsTheCounterOverItsSpanEvenWhenLongerThanTheRing) {
  // A 3-second ring and a clip of 2 s before and 4 s after: the writer must
  // take the first seconds before the ring overwrites them.
  start({"--ring-minutes", "0.05"}, 2.5);
  const uint16_t port = session_.port();
  auto mark = http_request(port, "POST", "/marks?label=inside&seconds_ago=1");
  ASSERT_TRUE(mark.has_value());
  ASSERT_EQ(mark->status, 201) << mark->body;
  const uint64_t mark_position = number(json::parse(mark->body).as_object(), "position");

  const json::object clip = posted("?seconds_before=2&seconds_after=4&label=..%2F..%2Fx%20y");
  EXPECT_EQ(clip.at("state").as_string(), "pending");
  EXPECT_EQ(clip.at("label").as_string(), "../../x y");
  const uint64_t start = number(clip, "start");
  EXPECT_EQ(number(clip, "samples"), 6 * kRate * kChannels);
  const std::string path(clip.at("path").as_string());
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(clips_dir()));
  EXPECT_TRUE(
      std::regex_match(fs::path(path).filename().string(), std::regex(R"(\d{8}T\d{6}Z-x_y\.flac)")))
      << path;

  // Pending until its last sample is captured: the file is not there yet.
  auto early = http_get(port, "/clips/1");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->status, 409) << early->body;

  const json::object done = saved(1);
  EXPECT_EQ(number(done, "start"), start);
  EXPECT_EQ(done.at("cut_short").as_bool(), false);
  const std::vector<int16_t> samples = decode_with_sox(path);
  EXPECT_EQ(samples.size(), 6 * kRate * kChannels);
  EXPECT_TRUE(is_counter_from(samples, start));

  // The file as the API hands it out, with the mark inside as a FLAC tag.
  auto file = http_get(port, "/clips/1");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, read_file(path));
  CommandResult tags = run_command("metaflac --list --block-type=VORBIS_COMMENT '" + path + "'");
  EXPECT_NE(
      tags.out.find("CUE1=" + std::to_string((mark_position - start) / kChannels) + " inside"),
      std::string::npos)
      << tags.out;

  const json::object side = json::parse(read_file(sidecar_of(path))).as_object();
  EXPECT_EQ(number(side, "id"), 1u);
  EXPECT_EQ(side.at("cause").as_string(), "api");
  EXPECT_EQ(number(side, "start"), start);
  EXPECT_EQ(number(side, "samples"), 6 * kRate * kChannels);
  ASSERT_EQ(side.at("marks").as_array().size(), 1u);
  EXPECT_EQ(side.at("marks").as_array()[0].at("label").as_string(), "inside");

  // The ring has overwritten the mark by now; the clip still holds it.
  auto marks = http_get(port, "/marks");
  ASSERT_TRUE(marks.has_value());
  const json::array held = json::parse(marks->body).as_array();
  ASSERT_EQ(held.size(), 1u) << marks->body;
  EXPECT_EQ(number(held[0].as_object(), "position"), mark_position);

  // Deleted: file and sidecar go; unknown the second time.
  auto deleted = http_request(port, "DELETE", "/clips/1");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->status, 204);
  EXPECT_EQ(http_get(port, "/marks")->body, "[]") << "held by nothing any more";
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(sidecar_of(path)));
  EXPECT_EQ(http_request(port, "DELETE", "/clips/1")->status, 404);
  EXPECT_EQ(listed().size(), 0u);
}

TEST_F(ClipsRun, TheKeyTheSignalAndTheCommandKeepClips) {
  PtyProcess& p = start({"--ring-minutes", "0.5", "--clip-before", "1"});
  p.send("k");
  ASSERT_TRUE(p.wait_for_screen("clip 1 ", kPatience)) << p.screen_text();
  p.signal(SIGUSR1);
  saved(1);
  saved(2);

  RunResult kept =
      run_program({.args = {"clip", "--server", "http://" + session_.listen(), "--before", "0.5",
                            "--after", "0.5", "--label", "cmd", "--wait"}});
  ASSERT_EQ(kept.status, 0) << kept.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(kept.out, m, std::regex(R"(clip 3 saved to (\S+cmd\.flac)\n)")))
      << kept.out;
  EXPECT_TRUE(fs::exists(m[1].str()));

  // Newest first, each with its cause; the key's and the signal's hold
  // --clip-before seconds.
  json::array clips = listed();
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(number(clips[0].as_object(), "id"), 3u);
  EXPECT_EQ(clips[0].at("cause").as_string(), "api");
  EXPECT_EQ(clips[1].at("cause").as_string(), "signal");
  EXPECT_EQ(clips[2].at("cause").as_string(), "key");
  EXPECT_EQ(number(clips[2].as_object(), "samples"), kRate * kChannels);
  EXPECT_EQ(number(clips[0].as_object(), "samples"), kRate * kChannels);
  const std::vector<int16_t> samples = decode_with_sox(m[1].str());
  EXPECT_TRUE(is_counter_from(samples, number(clips[0].as_object(), "start")));

  // The run goes on after the signal, and stops as ever.
  p.send("q");
  ASSERT_TRUE(p.wait_exit(kPatience).has_value());
}

TEST_F(ClipsRun, BadRequestsAreRefusedWithASentence) {
  start({"--ring-minutes", "0.5"});
  const uint16_t port = session_.port();
  const std::string foreign = "Origin: http://evil.example\r\n";
  struct Case {
    std::string method, target, headers;
    int status;
    std::string body;  // a prefix of it
  };
  const std::vector<Case> cases = {
      {"POST", "/clips", "", 400, "name the clip with"},
      {"POST", "/clips?seconds_before=-1", "", 400, "invalid seconds_before"},
      {"POST", "/clips?seconds_before=1&start=0", "", 400, "only one of"},
      {"POST", "/clips?from=0", "", 400, "from and to must be given together"},
      {"POST", "/clips?start=0", "", 400, "start and count_samples must be given together"},
      {"POST", "/clips?start=1&count_samples=2", "", 400, "start 1 is not the first sample"},
      {"POST", "/clips?seconds_before=0&seconds_after=0", "", 400, "the clip holds no samples"},
      {"POST", "/clips?seconds_after=100000000", "", 400, "a clip may be at most"},
      {"POST", "/clips?seconds_before=1&label=" + std::string(201, 'a'), "", 400, "label is 201"},
      {"POST", "/clips?seconds_before=1000", "", 416, "seconds_before reaches past"},
      {"POST", "/clips?start=18446744073709551614&count_samples=2", "", 416, "start "},
      {"POST", "/clips?seconds_before=1&mark=7", "", 404, "no mark 7 is held"},
      {"GET", "/clips/9", "", 404, "no clip 9 is kept"},
      {"DELETE", "/clips/9", "", 404, "no clip 9 is kept"},
      {"DELETE", "/clips/x", "", 404, "not found"},
      {"PUT", "/clips", "", 405, "method not allowed"},
      {"POST", "/clips/..", "", 405, "method not allowed"},
      {"POST", "/clips?seconds_before=1", foreign, 403, "forbidden"},
      {"DELETE", "/clips/1", foreign, 403, "forbidden"},
  };
  for (const Case& c : cases) {
    auto r = http_request(port, c.method, c.target, c.headers);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target.substr(0, 80) << ": " << r->body;
    EXPECT_EQ(r->body.rfind(c.body, 0), 0u) << c.target.substr(0, 80) << ": " << r->body;
  }
  EXPECT_EQ(listed().size(), 0u);

  // A name that is taken gets a suffix: the first file stays.
  const json::object one = posted("?seconds_before=0.5&label=same");
  const json::object two = posted("?seconds_before=0.5&label=same");
  saved(number(one, "id"));
  saved(number(two, "id"));
  EXPECT_NE(one.at("path"), two.at("path"));
  EXPECT_TRUE(fs::exists(std::string(one.at("path").as_string())));
  EXPECT_TRUE(fs::exists(std::string(two.at("path").as_string())));
}

TEST_F(ClipsRun, AnUnusableFolderStopsTheStartAndAnUnusedOneIsNotMade) {
  write_file(session_.dir().file("taken"), std::string("x"));
  RunResult refused =
      run_program({.args = {"serve", "--headless", "--listen", session_.listen(), "--clips-dir",
                            session_.dir().file("taken/clips"), "--run-seconds", "1"},
                   .cwd = session_.dir().path()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the clips folder " + session_.dir().file("taken/clips") +
                             " cannot be used"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(session_.dir().file("capture.wav")));

  // A run that keeps no clip leaves no folder behind; the first clip makes it.
  PtyProcess& p = start({"--ring-minutes", "0.5"});
  EXPECT_FALSE(fs::exists(clips_dir()));
  saved(number(posted("?seconds_before=0.5"), "id"));
  EXPECT_TRUE(fs::is_directory(clips_dir()));
  p.send("q");
  ASSERT_TRUE(p.wait_exit(kPatience).has_value());
}

TEST_F(ClipsRun, APendingClipSurvivesAKillWithARingFile) {
  PtyProcess& p = start({"--ring-minutes", "0.5", "--ring-file", "ring.bin"});
  const json::object clip = posted("?seconds_before=1&seconds_after=600&label=killed");
  const uint64_t first = number(clip, "start");
  const std::string path(clip.at("path").as_string());
  ASSERT_TRUE(fs::exists(session_.dir().file("ring.bin.clips")));
  ASSERT_TRUE(wait_for_samples(session_.port(), first + 2 * kRate * kChannels));
  p.signal(SIGKILL);
  ASSERT_TRUE(p.wait_exit(kPatience).has_value());
  EXPECT_FALSE(fs::exists(path));

  // `recover` of a copy completes it as far as the ring holds it, cut short.
  fs::copy_file(session_.dir().file("ring.bin"), session_.dir().file("copy.bin"));
  fs::copy_file(session_.dir().file("ring.bin.clips"), session_.dir().file("copy.bin.clips"));
  RunResult recovered =
      run_program({.args = {"recover", "copy.bin", "-o", "rec.wav"}, .cwd = session_.dir().path()});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_NE(recovered.out.find("clip 1 cut short"), std::string::npos) << recovered.out;
  ASSERT_TRUE(fs::exists(path));
  std::vector<int16_t> samples = decode_with_sox(path);
  EXPECT_GE(samples.size(), 2 * kRate * kChannels);
  EXPECT_TRUE(is_counter_from(samples, first));

  // A restart does the same beside it, never over it, and says so.
  PtyProcess& next = start({"--ring-minutes", "0.5", "--ring-file", "ring.bin"});
  EXPECT_FALSE(fs::exists(session_.dir().file("ring.bin.clips")));
  const std::string again = path.substr(0, path.rfind('.')) + "-2.flac";
  ASSERT_TRUE(fs::exists(again));
  const json::object side = json::parse(read_file(sidecar_of(again))).as_object();
  EXPECT_EQ(side.at("cut_short").as_bool(), true);
  EXPECT_EQ(number(side, "start"), first);
  EXPECT_EQ(read_file(again), read_file(path));
  // The new run lists it, and its own clips take later ids.
  ASSERT_FALSE(listed().empty());
  EXPECT_EQ(number(listed()[0].as_object(), "id"), 1u);
  const json::object later = posted("?seconds_before=0.5");
  EXPECT_EQ(number(later, "id"), 2u);
  next.send("q");
  ASSERT_TRUE(next.wait_exit(kPatience).has_value());
}

// Tone bursts on a mono device: 2 s of silence, then 0.5 s at half scale,
// looped; a trigger at -20 dBFS with 0.5 s before and after keeps each
// burst in a clip of its own spanning 1.5 s.
TEST_F(ClipsRun, ALevelTriggerKeepsOneClipPerBurst) {
  constexpr uint64_t kSilent = 2 * kRate;
  constexpr uint64_t kLoud = kRate / 2;
  std::string bursts((kSilent + kLoud) * 2, '\0');
  for (uint64_t i = kSilent; i < kSilent + kLoud; ++i) {
    const int16_t v = (i / 4) % 2 == 0 ? 16384 : -16384;
    std::memcpy(bursts.data() + 2 * i, &v, 2);
  }
  write_file(session_.dir().file("bursts.raw"), bursts);
  test::FakeDevice device = test::FakeDevice::fixed("S16_LE", kRate, 1);
  device.signal = "file";
  device.file = session_.dir().file("bursts.raw");
  use_device(device);

  start({"--ring-minutes", "0.5", "--trigger-level=-20", "--trigger-before", "0.5",
         "--trigger-after", "0.5"},
        0);
  // Two bursts: the second ends at 5 s, its clip half a second later.
  json::object first = saved(1);
  json::object second = saved(2);
  for (const json::object& clip : {first, second}) {
    EXPECT_EQ(clip.at("cause").as_string(), "level");
    EXPECT_EQ(number(clip, "samples"), kRate / 2 + kLoud + kRate / 2);
    // The burst begins half a second into the clip.
    const uint64_t burst = number(clip, "start") + kRate / 2;
    EXPECT_EQ(burst % (kSilent + kLoud), kSilent) << number(clip, "start");
    const std::vector<int16_t> samples = decode_with_sox(std::string(clip.at("path").as_string()));
    ASSERT_EQ(samples.size(), number(clip, "samples"));
    size_t loud = 0;
    for (int16_t s : samples) loud += s != 0 ? 1 : 0;
    EXPECT_EQ(loud, kLoud);
  }
  EXPECT_EQ(number(second, "start") - number(first, "start"), kSilent + kLoud);
}

// The clips folder on a 2 MiB tmpfs: a clip whose folder is removed and
// one whose disk fills while they are pending end failed, each with its
// reason, in GET /clips, GET /clips/ID, an event, the log, the answer of
// `auralith clip --wait` and (where the folder is still there) a sidecar a
// restart lists.
TEST_F(ClipsRun, AClipThatCannotBeWrittenEndsFailedAndStaysListed) {
  Tmpfs small(session_.dir().file("small"), "size=2m");
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << small.why();
  clips_dir_ = session_.dir().file("small/clips");
  const std::string filler = session_.dir().file("small/filler");
  struct Case {
    std::string what;
    std::function<void()> break_it;
    std::string reason;  // inside the reason given
    bool sidecar;        // whether a sidecar says it failed
  };
  const std::vector<Case> cases = {
      {"folder-gone", [&] { fs::remove_all(clips_dir()); }, "No such file or directory", false},
      {"disk-full",
       [&] {
         std::ofstream out(filler, std::ios::binary);
         const std::string chunk(64 * 1024, 'x');
         while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) &&
                out.flush()) {
         }
       },
       "No space left on device", true},
  };
  WebhookSink sink;
  PtyProcess& p = start({"--ring-minutes", "0.5", "--notify-url", sink.url()});
  const uint16_t port = session_.port();
  std::vector<uint64_t> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string err = session_.dir().file(c.what + ".err");
    const pid_t waiting =
        start_program({.args = {"clip", "--server", "http://" + session_.listen(), "--before",
                                "0.5", "--after", "3", "--label", c.what, "--wait"},
                       .err_file = err});
    json::object clip;
    ASSERT_TRUE(eventually([&] {
      for (const json::value& v : listed()) {
        if (v.at("label").as_string() == c.what) clip = v.as_object();
      }
      return !clip.empty();
    }));
    const uint64_t id = number(clip, "id");
    ids.push_back(id);
    const std::string path(clip.at("path").as_string());
    c.break_it();
    const json::object gone = failed(id);
    ASSERT_TRUE(gone.contains("reason"));
    EXPECT_NE(std::string(gone.at("reason").as_string()).find(c.reason), std::string::npos)
        << gone.at("reason");
    auto file = http_get(port, "/clips/" + std::to_string(id));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->status, 410);
    EXPECT_EQ(file->body.rfind("clip " + std::to_string(id) + " failed: ", 0), 0u) << file->body;
    EXPECT_TRUE(p.wait_for_stderr("clip " + std::to_string(id) + " failed: ", kPatience))
        << p.stderr_text();
    EXPECT_TRUE(sink.wait_for([&](const std::vector<SinkRequest>& got) {
      for (const SinkRequest& r : got) {
        const json::object event = json::parse(r.body).as_object();
        if (event.at("event").as_string() == "clip_failed" && number(event, "id") == id) {
          return event.at("reason") == gone.at("reason");
        }
      }
      return false;
    })) << "no clip_failed event for clip "
        << id;
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(waiting, &status, WNOHANG) == waiting; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(read_file(err).find("clip " + std::to_string(id) +
                                  " was not saved: " + std::string(gone.at("reason").as_string())),
              std::string::npos)
        << read_file(err);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(fs::exists(sidecar_of(path)), c.sidecar);
    if (c.sidecar) {
      const json::object side = json::parse(read_file(sidecar_of(path))).as_object();
      EXPECT_EQ(side.at("state").as_string(), "failed");
      EXPECT_EQ(side.at("reason"), gone.at("reason"));
    }
    fs::remove(filler);
  }
  // The room is back: clips are kept again.
  saved(number(posted("?seconds_before=0.5"), "id"));
  p.send("q");
  ASSERT_TRUE(p.wait_exit(kPatience).has_value());

  // A restart lists the failed clip its sidecar names, with its reason.
  PtyProcess& next = start({"--ring-minutes", "0.5"});
  bool listed_failed = false;
  for (const json::value& v : listed()) {
    if (number(v.as_object(), "id") == ids[1]) {
      listed_failed = v.at("state").as_string() == "failed" && v.as_object().contains("reason");
    }
  }
  EXPECT_TRUE(listed_failed) << json::serialize(listed());
  // Deleting it takes its sidecar.
  EXPECT_EQ(http_request(port, "DELETE", "/clips/" + std::to_string(ids[1]))->status, 204);
  EXPECT_EQ(http_get(port, "/clips/" + std::to_string(ids[1]))->status, 404);
  next.send("q");
  ASSERT_TRUE(next.wait_exit(kPatience).has_value());
}

// Past either cap a clip is refused at once with a sentence: the 65th
// pending clip, and a clip whose spool would not fit in the free space of
// a 1 MiB tmpfs (100 s of 8 kHz stereo is 3.2 MB).
TEST_F(ClipsRun, PendingClipsAreCappedByCountAndSpoolBytes) {
  struct Case {
    std::string what;
    std::string mount;  // a tmpfs's options for the clips folder, or none
    int pending;        // clips kept first
    std::string query;
    std::string refusal;  // the answer's first words
  };
  const std::vector<Case> cases = {
      {"count", "", 64, "?seconds_after=30", "64 clips are pending, the most there may be"},
      {"spool", "size=1m", 0, "?seconds_after=100", "the pending clips would need 3200000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServeSession session;
    std::optional<Tmpfs> small;
    std::string dir = session.dir().file("clips");
    if (!c.mount.empty()) {
      small.emplace(session.dir().file("small"), c.mount);
      if (!small->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << small->why();
      dir = session.dir().file("small/clips");
    }
    session.set_alsa_config(
        test::write_fake_alsa_config({test::FakeDevice::fixed("S16_LE", kRate, kChannels), {}},
                                     session.dir().file("fake.conf")));
    PtyProcess& p = session.start({"--ring-minutes", "0.5", "--clips-dir", dir});
    ASSERT_TRUE(wait_for_samples(session.port(), kRate * kChannels)) << p.stderr_text();
    for (int i = 0; i < c.pending; ++i) {
      auto r = http_request(session.port(), "POST", "/clips" + c.query);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->status, 202) << i << ": " << r->body;
    }
    auto refused = http_request(session.port(), "POST", "/clips" + c.query);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body.rfind(c.refusal, 0), 0u) << refused->body;
    auto r = http_get(session.port(), "/clips");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(json::parse(r->body).as_array().size(), static_cast<size_t>(c.pending));
    p.send("q");
    ASSERT_TRUE(p.wait_exit(kPatience).has_value());
  }
}

// No id answered is given to another clip: not after a kill -9 without a
// ring file took a pending clip with it, nor after the newest clip was
// deleted and the service restarted.
TEST_F(ClipsRun, IdsAreNeverGivenTwice) {
  PtyProcess& p = start({"--ring-minutes", "0.5"});
  EXPECT_EQ(number(saved(number(posted("?seconds_before=0.5"), "id")), "id"), 1u);
  EXPECT_EQ(number(posted("?seconds_before=0.5&seconds_after=600"), "id"), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((clips_dir() + "/.next-clip-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  p.signal(SIGKILL);
  ASSERT_TRUE(p.wait_exit(kPatience).has_value());

  PtyProcess& second = start({"--ring-minutes", "0.5"});
  const uint64_t third = number(posted("?seconds_before=0.5"), "id");
  EXPECT_EQ(third, 3u) << "clip 2 was answered before the kill";
  saved(third);
  ASSERT_EQ(http_request(session_.port(), "DELETE", "/clips/3")->status, 204);
  second.send("q");
  ASSERT_TRUE(second.wait_exit(kPatience).has_value());

  PtyProcess& last = start({"--ring-minutes", "0.5"});
  EXPECT_EQ(number(posted("?seconds_before=0.5"), "id"), 4u) << "clip 3 was deleted, not forgotten";
  last.send("q");
  ASSERT_TRUE(last.wait_exit(kPatience).has_value());
}

// The pending list is read back from a file: an entry naming a file outside
// the clips folder is refused with a line and nothing is written there. The
// list itself is the owner's alone. An entry inside the folder whose window
// the ring never held is lost, and its sidecar says it failed.
TEST_F(ClipsRun, APendingListNamingAFileOutsideTheClipsFolderWritesNothingThere) {
  PtyProcess& p = start({"--ring-minutes", "0.5", "--ring-file", "ring.bin"});
  const json::object clip = posted("?seconds_before=1&seconds_after=600");
  const std::string list = session_.dir().file("ring.bin.clips");
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  p.signal(SIGKILL);
  ASSERT_TRUE(p.wait_exit(kPatience).has_value());

  const std::vector<std::string> outside = {
      session_.dir().file("outside.flac"),
      clips_dir() + "/../escaped.flac",
      clips_dir() + "/sub/deeper.flac",
      clips_dir() + "/not-audio.json",
  };
  json::array entries;
  uint64_t id = 10;
  for (const std::string& path : outside) {
    json::object entry = json::parse(read_file(list)).as_array()[0].as_object();
    entry["id"] = id++;
    entry["path"] = path;
    entries.push_back(std::move(entry));
  }
  const std::string lost = clips_dir() + "/20990101T000000Z-lost.flac";
  json::object never = json::parse(read_file(list)).as_array()[0].as_object();
  never["id"] = 20;
  never["path"] = lost;
  never["start"] = uint64_t{1'000'000'000'000};
  entries.push_back(std::move(never));
  write_file(list, json::serialize(entries));

  PtyProcess& next = start_headless({"--ring-minutes", "0.5", "--ring-file", "ring.bin"});
  for (uint64_t i = 10; i < id; ++i) {
    EXPECT_TRUE(next.wait_for_stderr("clip " + std::to_string(i) + " refused: ", kPatience))
        << next.stderr_text();
  }
  for (const std::string& path : outside) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(session_.dir().file("escaped.flac")));
  EXPECT_FALSE(fs::exists(clips_dir() + "/sub"));
  EXPECT_FALSE(fs::exists(list));
  EXPECT_FALSE(fs::exists(std::string(clip.at("path").as_string())));
  EXPECT_TRUE(next.wait_for_stderr("clip 20 lost: none of it is held", kPatience))
      << next.stderr_text();
  EXPECT_FALSE(fs::exists(lost));
  const json::array clips = listed();
  ASSERT_EQ(clips.size(), 1u) << json::serialize(clips);
  EXPECT_EQ(number(clips[0].as_object(), "id"), 20u);
  EXPECT_EQ(clips[0].at("state").as_string(), "failed");
  EXPECT_EQ(clips[0].at("reason").as_string(), "none of it is held");
  next.signal(SIGTERM);
  ASSERT_TRUE(next.wait_exit(kPatience).has_value());
}

// What a kill during a save leaves in the clips folder: a temporary file
// nobody holds is swept, and a clip file the pending list names, written
// whole but without its sidecar, is adopted rather than written again.
TEST_F(ClipsRun, ALeftoverPartIsSweptAndAnOrphanClipFileAdopted) {
  PtyProcess& p = start({"--ring-minutes", "0.5", "--ring-file", "ring.bin"});
  const json::object clip = posted("?seconds_before=1&seconds_after=600&label=orphan");
  const std::string path(clip.at("path").as_string());
  p.signal(SIGKILL);
  ASSERT_TRUE(p.wait_exit(kPatience).has_value());

  // The file as a save that was cut off after its rename leaves it.
  CommandResult made =
      run_command("sox -n -r 8000 -c 2 -b 16 '" + path + "' synth 1 sine 440 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string bytes = read_file(path);
  const std::string part =
      clips_dir() + "/." + fs::path(path).filename().string() + ".0badf00d.part";
  write_file(part, std::string(4096, 'x'));

  PtyProcess& next = start_headless({"--ring-minutes", "0.5", "--ring-file", "ring.bin"});
  EXPECT_TRUE(next.wait_for_stderr("clip 1 adopted: " + path, kPatience)) << next.stderr_text();
  EXPECT_TRUE(next.wait_for_stderr("removed " + part + " (4096 bytes)", kPatience))
      << next.stderr_text();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_FALSE(fs::exists(path.substr(0, path.rfind('.')) + "-2.flac"));
  const json::object side = json::parse(read_file(sidecar_of(path))).as_object();
  EXPECT_EQ(number(side, "id"), 1u);
  EXPECT_EQ(side.at("label").as_string(), "orphan");
  const json::array clips = listed();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].at("state").as_string(), "saved");
  EXPECT_EQ(clips[0].at("path").as_string(), path);
  next.signal(SIGTERM);
  ASSERT_TRUE(next.wait_exit(kPatience).has_value());
}

// A home folder on a read-only mount: a run with the default clips folder
// starts and records; the clip asked for is refused with the reason.
TEST_F(ClipsRun, AReadOnlyHomeStopsOnlyTheClipAskedFor) {
  const std::string home = session_.dir().file("home");
  Tmpfs read_only(home, "ro,size=64k");
  if (!read_only.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << read_only.why();
  session_.set_home(home);
  PtyProcess& p = session_.start({"--ring-minutes", "0.5"});
  ASSERT_TRUE(session_.wait_for_dashboard("mic:default")) << p.screen_text() << p.stderr_text();
  ASSERT_TRUE(wait_for_samples(session_.port(), kRate * kChannels));
  auto refused = http_request(session_.port(), "POST", "/clips?seconds_before=0.5");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body,
            "the clips folder " + home +
                "/.local/share/auralith/clips cannot be used: Read-only file system (os error 30)")
      << refused->body;
  p.send("q");
  auto ended = p.wait_exit(kPatience);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 0) << p.stderr_text();
  EXPECT_GT(expect_counter_from_start(session_.dir().file("capture.wav"), kChannels), 0u);
}

}  // namespace
}  // namespace auralith::testing
