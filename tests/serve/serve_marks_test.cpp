// Marks through the built program on the fake capture device: each way of
// naming the point lands on its exact frame, a WAV window carries the marks
// inside it as cue and label chunks that sox and libsndfile read, bad input
// is refused with its status, and with a ring file the marks survive a kill
// into the recovered WAV.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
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

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::string header(const HttpReply& r, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(r.headers, m, std::regex("\r\n" + name + ": ([^\r]*)"))) return "";
  return m[1];
}

uint64_t total_written(uint16_t port) {
  auto status = http_get(port, "/status");
  if (!status) return 0;
  return json::parse(status->body).at("total_written").to_number<uint64_t>();
}

// "2026-12-15T23:18:34.623823Z" as Unix nanoseconds.
int64_t unix_nanos(const std::string& rfc3339) {
  std::tm tm{};
  strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  const int64_t micros = std::stoll(rfc3339.substr(20, 6));
  return int64_t{timegm(&tm)} * 1'000'000'000 + micros * 1000;
}

// Unix nanoseconds as decimal Unix seconds.
std::string unix_seconds(int64_t nanos) {
  char text[40];
  std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(nanos / 1'000'000'000),
                static_cast<long long>(nanos % 1'000'000'000));
  return text;
}

struct WavCuePoint {
  uint32_t id;
  uint32_t frame;
  std::string label;
};

// The cue points and labels of a WAV image, walking its chunks after the
// data chunk; the data chunk's bytes in `data`.
std::vector<WavCuePoint> cues_in(const std::string& wav, std::string* data = nullptr) {
  std::vector<WavCuePoint> cues;
  std::map<uint32_t, std::string> labels;
  for (size_t at = 12; at + 8 <= wav.size();) {
    const std::string tag = wav.substr(at, 4);
    const uint32_t size = le32(wav, at + 4);
    if (tag == "data" && data != nullptr) *data = wav.substr(at + 8, size);
    if (tag == "cue ") {
      for (uint32_t i = 0; i < le32(wav, at + 8); ++i) {
        const size_t p = at + 12 + 24 * i;
        cues.push_back({le32(wav, p), le32(wav, p + 20), ""});
      }
    }
    if (tag == "LIST" && wav.substr(at + 8, 4) == "adtl") {
      for (size_t q = at + 12; q + 8 <= at + 8 + size;) {
        const uint32_t n = le32(wav, q + 4);
        labels[le32(wav, q + 8)] = std::string(wav.c_str() + q + 12);
        q += 8 + n + n % 2;
      }
    }
    at += 8 + size + size % 2;
  }
  for (auto& c : cues) c.label = labels[c.id];
  return cues;
}

class MarksRun : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeDevice device = test::FakeDevice::fixed("S16_LE", kRate, kChannels);
    session_.set_alsa_config(
        test::write_fake_alsa_config({device, {}}, session_.dir().file("fake.conf")));
  }

  // Starts serve and waits for two seconds of samples.
  PtyProcess& start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--ring-minutes", "0.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    PtyProcess& p = session_.start(args);
    EXPECT_TRUE(session_.wait_for_dashboard("mic:default")) << p.screen_text() << p.stderr_text();
    EXPECT_TRUE(wait_for_samples(session_.port(), 2 * kRate * kChannels));
    return p;
  }

  HttpReply post(const std::string& query, const std::string& headers = "") {
    auto r = http_request(session_.port(), "POST", "/marks" + query, headers);
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpReply{});
  }

  json::object posted(const std::string& query) {
    HttpReply r = post(query);
    EXPECT_EQ(r.status, 201) << query << ": " << r.body;
    if (r.status != 201) return {};
    return json::parse(r.body).as_object();
  }

  ServeSession session_;
};

uint64_t position_of(const json::object& mark) { return mark.at("position").to_number<uint64_t>(); }

TEST_F(MarksRun, EachFormLandsOnItsFrameAndAWavWindowCarriesThem) {
  start();
  const uint16_t port = session_.port();

  // By position, rounded down to its frame.
  const json::object by_start = posted("?label=start&start=4001");
  EXPECT_EQ(position_of(by_start), 4000u);
  EXPECT_EQ(by_start.at("label").as_string(), "start");
  EXPECT_EQ(by_start.at("id").to_number<uint64_t>(), 1u);

  // By time: a time inside a frame names that frame; the mark's own time
  // (truncated to microseconds) names it as well once inside it.
  const int64_t t = unix_nanos(std::string(by_start.at("time").as_string()));
  const json::object by_time = posted("?label=time&at=" + unix_seconds(t + 60'000));
  EXPECT_EQ(position_of(by_time), 4000u);
  EXPECT_EQ(by_time.at("time"), by_start.at("time"));
  const json::object by_rfc =
      posted("?label=rfc&at=" + std::string(by_start.at("time").as_string()));
  // The text's time is up to a microsecond early: the frame before, or this one.
  EXPECT_TRUE(position_of(by_rfc) == 4000u || position_of(by_rfc) == 3998u) << position_of(by_rfc);

  // Back from the newest sample, and the newest sample itself.
  const uint64_t before = total_written(port);
  const json::object ago = posted("?label=ago&seconds_ago=0.5");
  const json::object newest = posted("?label=newest");
  const uint64_t after = total_written(port);
  EXPECT_GE(position_of(ago), before - kChannels - kRate / 2 * kChannels);
  EXPECT_LE(position_of(ago), after - kChannels - kRate / 2 * kChannels);
  EXPECT_EQ(position_of(ago) % kChannels, 0u);
  EXPECT_GE(position_of(newest), before - kChannels);
  EXPECT_LE(position_of(newest), after - kChannels);

  // Held marks, oldest first.
  auto listed = http_get(port, "/marks");
  ASSERT_TRUE(listed.has_value());
  json::array marks = json::parse(listed->body).as_array();
  ASSERT_EQ(marks.size(), 5u) << listed->body;
  for (size_t i = 1; i < marks.size(); ++i) {
    EXPECT_LE(position_of(marks[i - 1].as_object()), position_of(marks[i].as_object()));
  }

  // A window from position 2000 holding the first three marks (and the one
  // a frame early, perhaps): frame offsets (P - 2000) / 2.
  auto wav = http_get(port, "/read?start=2000&count_samples=8000");
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->status, 200) << wav->body;
  std::string data;
  const std::vector<WavCuePoint> cues = cues_in(wav->body, &data);
  ASSERT_EQ(cues.size(), 3u);
  std::map<std::string, uint32_t> frames;
  for (const auto& c : cues) frames[c.label] = c.frame;
  EXPECT_EQ(frames["start"], 1000u);
  EXPECT_EQ(frames["time"], 1000u);
  EXPECT_EQ(frames["rfc"], (position_of(by_rfc) - 2000) / 2);
  EXPECT_EQ(data.size(), 16000u);
  const std::string chunks = wav->body.substr(44 + 16000);
  EXPECT_EQ(header(*wav, "auralith-marks-bytes"), std::to_string(chunks.size()));
  EXPECT_EQ(le32(wav->body, 4), wav->body.size() - 8);
  // The counter: sample k holds k.
  int16_t first = 0;
  std::memcpy(&first, data.data(), 2);
  EXPECT_EQ(first, 2000);

  const std::string path = session_.dir().file("marked.wav");
  std::ofstream(path, std::ios::binary) << wav->body;
  CommandResult info = run_command("sndfile-info '" + path + "' 2>&1");
  EXPECT_NE(info.out.find("labl : 1 : start"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Offset :  1000"), std::string::npos) << info.out;
  std::optional<DecodedWav> decoded = decode_wav_with_sox(path);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->samples, data);
  CommandResult sox_info = run_command("sox --i -s '" + path + "' 2>&1");
  EXPECT_EQ(sox_info.out, "4000\n");

  // A window with no marks inside is the header and the samples alone.
  auto plain = http_get(port, "/read?start=0&count_samples=2000");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->body.size(), 44u + 4000u);
  EXPECT_EQ(header(*plain, "auralith-marks-bytes"), "");

  // The client takes the marks' chunks a WAV answer states.
  RunResult read = run_program({.args = {"read", "--server", "http://" + session_.listen(),
                                         "--start", "2000", "--seconds", "0.5", "-o", "c.wav"},
                                .cwd = session_.dir().path()});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read_file(session_.dir().file("c.wav")), wav->body);

  // Deleted once; unknown the second time.
  auto deleted = http_request(port, "DELETE", "/marks/1");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->status, 204);
  EXPECT_EQ(deleted->headers.find("content-length"), std::string::npos) << deleted->headers;
  EXPECT_EQ(deleted->headers.find("transfer-encoding"), std::string::npos) << deleted->headers;
  auto again = http_request(port, "DELETE", "/marks/1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, "no mark 1 is held");
}

TEST_F(MarksRun, BadRequestsAreRefusedAndLabelsStaySafe) {
  start();
  const uint16_t port = session_.port();
  const std::string foreign = "Origin: http://evil.example\r\n";
  struct Case {
    std::string method, target, headers;
    int status;
    std::string body;  // a prefix of it
  };
  const std::vector<Case> cases = {
      {"POST", "/marks?seconds_ago=abc", "", 400, "invalid seconds_ago"},
      {"POST", "/marks?seconds_ago=-1", "", 400, "invalid seconds_ago"},
      {"POST", "/marks?start=x", "", 400, "invalid start"},
      {"POST", "/marks?at=yesterday", "", 400, "invalid at"},
      {"POST", "/marks?start=0&at=0", "", 400, "only one of seconds_ago, start and at"},
      {"POST", "/marks?label=" + std::string(201, 'a'), "", 400, "label is 201 bytes long"},
      {"POST", "/marks?label=a%01b", "", 400, "label holds control characters"},
      {"POST", "/marks?label=" + std::string(1000, 'x'), "", 400, "label is 1000 bytes long"},
      {"POST", "/marks?label=" + std::string(10000, 'x'), "", 414, "URI too long"},
      {"POST", "/marks?seconds_ago=1000", "", 416, "seconds_ago exceeds available samples"},
      {"POST", "/marks?start=18446744073709551614", "", 416, "requested window ends after"},
      {"POST", "/marks?at=2001-01-01T00:00:00Z", "", 416, "at is earlier than the oldest"},
      {"POST", "/marks?at=4000000000", "", 416, "at is later than the newest"},
      {"DELETE", "/marks/999", "", 404, "no mark 999 is held"},
      {"DELETE", "/marks/abc", "", 404, "not found"},
      {"PUT", "/marks", "", 405, "method not allowed"},
      {"POST", "/status", "", 405, "method not allowed"},
      {"POST", "/marks?label=x", foreign, 403, "forbidden"},
      {"DELETE", "/marks/1", foreign, 403, "forbidden"},
  };
  for (const Case& c : cases) {
    auto r = http_request(port, c.method, c.target, c.headers);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target.substr(0, 80) << ": " << r->body;
    EXPECT_EQ(r->body.rfind(c.body, 0), 0u) << c.target.substr(0, 80) << ": " << r->body;
  }
  // Nothing refused was kept.
  auto none = http_get(port, "/marks");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->body, "[]");

  // Bytes that are not UTF-8 arrive replaced (U+FFFD) by the query's
  // decoding; labels are kept as given, and their JSON cannot end the string or reach
  // a page as markup.
  json::object path = posted("?label=..%2F..%2Fx");
  EXPECT_EQ(path.at("label").as_string(), "../../x");
  HttpReply markup = post("?label=%3Cb%3E%22%5C%26%E2%80%A8");
  ASSERT_EQ(markup.status, 201);
  EXPECT_NE(markup.body.find(R"("label":"\u003cb\u003e\u0022\u005c\u0026\u2028")"),
            std::string::npos)
      << markup.body;
  EXPECT_EQ(json::parse(markup.body).at("label").as_string(), "<b>\"\\&\u2028");
  json::object longest = posted("?label=" + std::string(200, 'z'));
  EXPECT_EQ(longest.at("label").as_string().size(), 200u);
}

TEST_F(MarksRun, MarksSurviveAKillIntoTheRecoveredWavAndTheFinalSaveHasThem) {
  PtyProcess& p = start({"--ring-file", "ring.bin"});
  const json::object mark = posted("?label=kept&start=6000");
  ASSERT_EQ(position_of(mark), 6000u);
  posted("?label=gone&start=6002");
  ASSERT_EQ(http_request(session_.port(), "DELETE", "/marks/2")->status, 204);
  EXPECT_TRUE(fs::exists(session_.dir().file("ring.bin.marks")));
  p.signal(SIGKILL);
  ASSERT_TRUE(p.wait_exit(kPatience).has_value());

  // Recovered from a copy, so the restart below still finds the ring unsaved.
  fs::copy_file(session_.dir().file("ring.bin"), session_.dir().file("copy.bin"));
  fs::copy_file(session_.dir().file("ring.bin.marks"), session_.dir().file("copy.bin.marks"));
  RunResult recovered =
      run_program({.args = {"recover", "copy.bin", "-o", "rec.wav"}, .cwd = session_.dir().path()});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  const std::string rec = read_file(session_.dir().file("rec.wav"));
  std::vector<WavCuePoint> cues = cues_in(rec);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].frame, 3000u);  // the ring never wrapped: it starts at position 0
  EXPECT_EQ(cues[0].label, "kept");
  EXPECT_EQ(le32(rec, 4), rec.size() - 8);

  // A restart saves the killed ring beside its output with the same marks,
  // then records afresh: the old marks are gone with the old positions, and
  // the final save holds the new run's marks.
  PtyProcess& next = start({"--ring-file", "ring.bin", "--run-seconds", "4", "-o", "next.wav"});
  EXPECT_EQ(http_get(session_.port(), "/marks")->body, "[]");
  posted("?label=final&start=8000");
  ASSERT_TRUE(next.wait_exit(kPatience).has_value());
  std::string beside;
  for (const std::string& name : names_in(session_.dir().path())) {
    if (name.starts_with("next-recovered-")) beside = name;
  }
  ASSERT_FALSE(beside.empty());
  cues = cues_in(read_file(session_.dir().file(beside)));
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].label, "kept");
  EXPECT_EQ(cues[0].frame, 3000u);
  const std::string final_wav = read_file(session_.dir().file("next.wav"));
  cues = cues_in(final_wav);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].label, "final");
  EXPECT_EQ(cues[0].frame, 4000u);
}

// With a ring file the next id outlives a kill, also that of a run killed
// before it made a mark: runs killed in turn, each continuing the ids.
TEST_F(MarksRun, IdsAreNeverGivenTwiceAcrossKills) {
  uint64_t next = 1;
  for (const int marks : {3, 0, 2}) {
    SCOPED_TRACE(::testing::Message() << "a run making " << marks << " marks from id " << next);
    PtyProcess& p = start({"--ring-file", "ring.bin"});
    for (int i = 0; i < marks; ++i) {
      EXPECT_EQ(posted("?label=m").at("id").to_number<uint64_t>(), next++);
    }
    // The newest deleted: its id is not given again either.
    if (marks > 0) {
      ASSERT_EQ(
          http_request(session_.port(), "DELETE", "/marks/" + std::to_string(next - 1))->status,
          204);
    }
    p.signal(SIGKILL);
    ASSERT_TRUE(p.wait_exit(kPatience).has_value());
  }
  start({"--ring-file", "ring.bin"});
  EXPECT_EQ(posted("?label=last").at("id").to_number<uint64_t>(), next);
}

// Waits for clip `id` to be saved.
bool clip_saved(uint16_t port, uint64_t id) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = http_get(port, "/clips"); r && r->status == 200) {
      const json::value clips = json::parse(r->body);
      for (const json::value& v : clips.as_array()) {
        if (v.at("id").to_number<uint64_t>() == id && v.at("state").as_string() == "saved") {
          return true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A mark that only a saved clip holds is listed named by the clip and the
// run that kept it; the ring's own marks keep their bytes, and ids go on past
// the clips' (no ring file here to keep them).
TEST_F(MarksRun, AMarkOnlyAClipHoldsIsNamedByTheClipAndTheRun) {
  const std::string clips = session_.dir().file("clips");
  auto keep_clip_of = [&](uint64_t mark) {
    auto r =
        http_request(session_.port(), "POST",
                     "/clips?seconds_before=0.5&seconds_after=0.5&mark=" + std::to_string(mark));
    EXPECT_TRUE(r.has_value() && r->status == 202) << (r ? r->body : "no answer");
    const uint64_t id = r ? json::parse(r->body).at("id").to_number<uint64_t>() : 0;
    EXPECT_TRUE(clip_saved(session_.port(), id)) << "clip " << id;
    return id;
  };
  auto in_clip = [](const std::string& mark, uint64_t clip, const char* run) {
    return mark.substr(0, mark.size() - 1) + ",\"clip\":" + std::to_string(clip) + ",\"run\":\"" +
           run + "\",\"deletable\":false}";
  };

  PtyProcess& first = start({"--clips-dir", clips});
  const HttpReply door = post("?label=door");
  ASSERT_EQ(door.status, 201) << door.body;
  const uint64_t earlier_clip = keep_clip_of(1);
  // Held by the ring as well: listed as the ring's, byte for byte.
  EXPECT_EQ(http_get(session_.port(), "/marks")->body, "[" + door.body + "]");
  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait_exit(kPatience).has_value());

  start({"--clips-dir", clips});
  EXPECT_EQ(http_get(session_.port(), "/marks")->body,
            "[" + in_clip(door.body, earlier_clip, "earlier") + "]");
  EXPECT_EQ(http_request(session_.port(), "DELETE", "/marks/1")->status, 404);
  // The next mark takes an id the clip's mark does not have.
  const HttpReply bell = post("?label=bell");
  ASSERT_EQ(bell.status, 201) << bell.body;
  EXPECT_EQ(json::parse(bell.body).at("id").to_number<uint64_t>(), 2u);
  // This run's mark, deleted from the ring but kept by a clip of this run.
  const uint64_t this_clip = keep_clip_of(2);
  ASSERT_EQ(http_request(session_.port(), "DELETE", "/marks/2")->status, 204);
  const std::string listed = http_get(session_.port(), "/marks")->body;
  EXPECT_NE(listed.find(in_clip(bell.body, this_clip, "this")), std::string::npos) << listed;
  EXPECT_NE(listed.find(in_clip(door.body, earlier_clip, "earlier")), std::string::npos) << listed;
}

TEST_F(MarksRun, TheKeyAndTheMarkCommandMarkTheNewestSample) {
  PtyProcess& p = start();
  p.send("m");
  ASSERT_TRUE(p.wait_for_screen("mark 1 at ", kPatience)) << p.screen_text();
  EXPECT_TRUE(std::regex_search(
      p.screen_text(), std::regex(R"(mark 1 at \d{4}-\d\d-\d\dT[0-9:.]+Z \(position \d+\))")))
      << p.screen_text();

  RunResult marked = run_program({.args = {"mark", "--server", "http://" + session_.listen(),
                                           "--label", "by hand", "--seconds-ago", "1"}});
  ASSERT_EQ(marked.status, 0) << marked.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(marked.out, m, std::regex(R"(mark 2 at (\S+) \(position (\d+)\)\n)")))
      << marked.out;
  auto listed = http_get(session_.port(), "/marks");
  ASSERT_TRUE(listed.has_value());
  json::array marks = json::parse(listed->body).as_array();
  ASSERT_EQ(marks.size(), 2u) << listed->body;
  // Oldest first: the command's mark lies a second before the key's.
  const json::object& by_hand = marks[0].as_object();
  EXPECT_EQ(by_hand.at("label").as_string(), "by hand");
  EXPECT_EQ(std::to_string(position_of(by_hand)), m[2].str());
  EXPECT_EQ(by_hand.at("time").as_string(), m[1].str());
  EXPECT_LT(position_of(by_hand), position_of(marks[1].as_object()));

  RunResult refused = run_program(
      {.args = {"mark", "--server", "http://" + session_.listen(), "--seconds-ago", "1000"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("416"), std::string::npos) << refused.err;
  RunResult bad = run_program({.args = {"mark", "--seconds-ago", "soon"}});
  EXPECT_EQ(bad.status, 2) << bad.err;
}

}  // namespace
}  // namespace auralith::testing
