// Clips through the built program on the fake capture device: a clip of
// seconds before and after now holds exactly the counter signal over its
// span, also when it is longer than the ring; the key k, SIGUSR1 and
// `auralith clip` keep clips; bad requests are refused with their status; a
// pending clip survives a kill with a ring file; and a level trigger keeps
// one clip per tone burst.

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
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

  std::string clips_dir() const { return session_.dir().file("clips"); }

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

  ServeSession session_;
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

}  // namespace
}  // namespace auralith::testing
