// Events leaving the built program, run headless on the fake capture device:
// webhooks receive marks, the device lost and back and the gap it left, each
// as its JSON document; dead webhooks (nothing listening, or a server that
// never answers) slow neither marks through the API nor capture nor the stop;
// a Mosquitto broker started by the test receives the state, the events and
// the discovery documents, a mark command through it adds a mark, a broker
// restart is ridden out, and a killed service leaves "offline" by its will.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "fixtures/fake_alsa.h"
#include "serve/serve_session.h"
#include "support/mqtt_broker.h"
#include "support/read_file.h"
#include "support/run_program.h"
#include "support/webhook_sink.h"

namespace auralith::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr uint64_t kRate = 8000;
constexpr uint64_t kChannels = 2;

// One headless run of serve; killed at the end if the test left it running.
class HeadlessServe {
 public:
  explicit HeadlessServe(test::FakeDevice device)
      : alsa_config_(test::write_fake_alsa_config({device, {}}, session_.dir().file("fake.conf"))) {
  }
  ~HeadlessServe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void start(const std::vector<std::string>& extra) {
    RunOptions o;
    o.args = {"serve", "--headless", "--listen", session_.listen(), "--ring-minutes", "1"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = {"ALSA_CONFIG_PATH=" + alsa_config_, "HOME=" + session_.dir().path()};
    o.cwd = session_.dir().path();
    o.new_session = true;
    o.err_file = session_.dir().file("err.txt");
    pid_ = start_program(o);
  }

  // The exit status after `sig`; -1 when it had to be killed.
  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "still running; killed";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool wait_for_log(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string log() const { return read_file(session_.dir().file("err.txt")); }
  uint16_t port() const { return session_.port(); }
  const TempDir& dir() const { return session_.dir(); }

 private:
  ServeSession session_;  // its scratch directory and port only
  std::string alsa_config_;
  pid_t pid_ = -1;
};

json::object mark_via_api(uint16_t port, const std::string& query) {
  std::optional<HttpReply> r = http_request(port, "POST", "/marks" + query);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_EQ(r->status, 201) << r->body;
  if (r->status != 201) return {};
  return json::parse(r->body).as_object();
}

// The webhook bodies of the kind `event`, parsed.
std::vector<json::object> events_of(const std::vector<SinkRequest>& requests,
                                    const std::string& event) {
  std::vector<json::object> out;
  for (const SinkRequest& r : requests) {
    json::object doc = json::parse(r.body).as_object();
    if (doc.at("event") == event.c_str()) out.push_back(std::move(doc));
  }
  return out;
}

bool has_event(const std::vector<SinkRequest>& requests, const std::string& event) {
  return !events_of(requests, event).empty();
}

TEST(ServeWebhooks, MarksTheDeviceLostAndBackAndItsGapArriveAsDocuments) {
  test::FakeDevice device = test::FakeDevice::fixed("S16_LE", kRate, kChannels);
  device.gone_after = kRate;  // a second in
  device.gone_for_ms = 1000;
  HeadlessServe serve(device);
  WebhookSink sink;
  serve.start({"--reconnect", "--notify-url", sink.url("/a"), "--notify-url", sink.url("/b")});
  ASSERT_TRUE(wait_for_samples(serve.port())) << serve.log();

  json::object mark = mark_via_api(serve.port(), "?label=door%20bell");
  ASSERT_TRUE(sink.wait_for([](const auto& r) { return events_of(r, "mark").size() >= 2; }));
  for (const json::object& got : events_of(sink.requests(), "mark")) {
    EXPECT_EQ(got.at("id"), mark.at("id"));
    EXPECT_EQ(got.at("position"), mark.at("position"));
    EXPECT_EQ(got.at("time"), mark.at("time"));
    EXPECT_EQ(got.at("label"), "door bell");
    EXPECT_EQ(got.at("source"), "mic:default");
  }
  // Each webhook got its own copy.
  size_t to_a = 0, to_b = 0;
  for (const SinkRequest& r : sink.requests()) {
    if (json::parse(r.body).at("event") != "mark") continue;
    to_a += r.request_line == "POST /a HTTP/1.1";
    to_b += r.request_line == "POST /b HTTP/1.1";
  }
  EXPECT_EQ(to_a, 1u);
  EXPECT_EQ(to_b, 1u);

  ASSERT_TRUE(sink.wait_for([](const auto& r) {
    return has_event(r, "device_lost") && has_event(r, "device_back") && has_event(r, "gap");
  })) << serve.log();
  json::object back = events_of(sink.requests(), "device_back").front();
  EXPECT_EQ(back.at("device"), "mic:default");
  EXPECT_GE(back.at("silent_seconds").to_number<double>(), 0.9);

  // The gap the webhook heard of is the one the service holds.
  json::object gap = events_of(sink.requests(), "gap").front();
  EXPECT_EQ(gap.at("cause"), "device_lost");
  std::optional<HttpReply> gaps = http_get(serve.port(), "/gaps");
  ASSERT_TRUE(gaps.has_value());
  json::array held = json::parse(gaps->body).as_array();
  ASSERT_EQ(held.size(), 1u) << gaps->body;
  for (const char* key : {"position", "samples", "time", "cause"}) {
    EXPECT_EQ(gap.at(key), held[0].at(key)) << key;
  }

  EXPECT_EQ(serve.stop(), 0) << serve.log();
  for (const SinkRequest& r : sink.requests()) {
    EXPECT_EQ(r.headers.find("authorization"), std::string::npos);
  }
}

TEST(ServeWebhooks, DeadEndpointsSlowNeitherMarksNorCaptureNorTheStop) {
  HeadlessServe serve(test::FakeDevice::fixed("S16_LE", kRate, kChannels));
  WebhookSink hung;
  hung.go_silent();
  const std::string closed_port = std::to_string(free_port());
  const std::string closed = "http://127.0.0.1:" + closed_port + "/";
  // The token is the API's: it reaches no webhook.
  serve.start({"--token-file", serve.dir().file("token"), "--notify-url", closed, "--notify-url",
               hung.url()});
  ASSERT_TRUE(serve.wait_for_log("recording:")) << serve.log();
  const std::string token = read_file(serve.dir().file("token"));
  const std::string auth = "Authorization: Bearer " + token.substr(0, token.find('\n')) + "\r\n";

  auto status = [&] { return http_request(serve.port(), "GET", "/status", auth); };
  const auto written = [&] {
    auto r = status();
    return r && r->status == 200 ? json::parse(r->body).at("total_written").to_number<uint64_t>()
                                 : 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (written() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(20ms);
  }
  // One webhook holds its first event in a POST that is never answered, the
  // other fails each try; marks are still answered at once, every one of them.
  for (int i = 0; i < 20; ++i) {
    std::optional<HttpReply> r =
        http_request(serve.port(), "POST", "/marks?label=m" + std::to_string(i), auth);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 201) << r->body;
    if (i == 0) {
      ASSERT_TRUE(hung.wait_for([](const auto& got) { return !got.empty(); }));
    }
  }
  EXPECT_TRUE(serve.wait_for_log("webhook http://127.0.0.1:" + closed_port +
                                 ": cannot deliver events: Couldn't connect to server"))
      << serve.log();
  // Capture goes on: two more seconds of samples arrive.
  const uint64_t before = written();
  while (written() < before + 2 * kRate * kChannels) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(hung.requests().size(), 1u);
  EXPECT_EQ(hung.requests()[0].headers.find("authorization"), std::string::npos);
  EXPECT_EQ(hung.requests()[0].body.find(token.substr(0, token.find('\n'))), std::string::npos);
  EXPECT_EQ(serve.stop(), 0) << serve.log();
  // One line for the outage, however many events failed.
  const std::string log = serve.log();
  const std::string outage = "webhook http://127.0.0.1:" + closed_port + ": cannot deliver events";
  size_t lines = 0;
  for (size_t at = log.find(outage); at != std::string::npos; at = log.find(outage, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
}

TEST(ServeWebhooks, BadNotifyOptionsStopTheStartWithASentence) {
  for (const char* url : {"ftp://example.com/x", "example.com/hook"}) {
    RunResult r = run_program({.args = {"serve", "--headless", "--notify-url", url}});
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_NE(r.err.find(std::string("--notify-url ") + url), std::string::npos) << r.err;
  }
  // A password in the URL is refused with a sentence that does not repeat it.
  RunResult userinfo = run_program(
      {.args = {"serve", "--headless", "--notify-url", "https://hook:s3cret@127.0.0.1:9/x"}});
  EXPECT_EQ(userinfo.status, 1);
  EXPECT_EQ(userinfo.err,
            "Error: --notify-url https://127.0.0.1:9: a webhook URL cannot carry a user name or "
            "password (user:password@), which would be sent as an Authorization header; put the "
            "secret into the URL's path or query instead\n");
  RunResult mqtt = run_program({.args = {"serve", "--headless", "--mqtt", "tcp://broker"}});
  EXPECT_EQ(mqtt.status, 1);
  EXPECT_NE(
      mqtt.err.find("--mqtt must look like mqtt://HOST:PORT: the address must start with mqtt://"),
      std::string::npos)
      << mqtt.err;
  RunResult password = run_program({.args = {"serve", "--headless", "--mqtt", "mqtt://127.0.0.1:1",
                                             "--mqtt-password-file", "/nonexistent/pw"}});
  EXPECT_EQ(password.status, 1);
  EXPECT_NE(password.err.find("failed to read --mqtt-password-file /nonexistent/pw"),
            std::string::npos)
      << password.err;
}

class ServeMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MosquittoBroker::program()) {
      GTEST_SKIP() << "the mosquitto broker is not installed (Debian package mosquitto)";
    }
    broker_ = std::make_unique<MosquittoBroker>(dir_.path());
    ASSERT_TRUE(broker_->running());
    listener_ = std::make_unique<MqttListener>(broker_->port());
    ASSERT_TRUE(listener_->connected());
  }

  std::optional<MqttReceived> wait(const std::string& leaf,
                                   const std::function<bool(const MqttReceived&)>& met = {}) {
    return listener_->wait_for("rec/" + leaf, met, kPatience);
  }

  TempDir dir_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttListener> listener_;
};

TEST_F(ServeMqtt, StateEventsDiscoveryAMarkCommandARestartAndTheWill) {
  HeadlessServe serve(test::FakeDevice::fixed("S16_LE", kRate, kChannels));
  serve.start({"--mqtt", broker_->url(), "--mqtt-topic", "rec", "--mqtt-interval", "1"});
  ASSERT_TRUE(wait("availability", [](auto& m) { return m.payload == "online"; })) << serve.log();
  std::optional<MqttReceived> state = wait("state", [](const MqttReceived& m) {
    return json::parse(m.payload).at("buffered_seconds").to_number<double>() > 0;
  });
  ASSERT_TRUE(state) << serve.log();
  json::object doc = json::parse(state->payload).as_object();
  EXPECT_EQ(doc.at("source"), "mic:default");
  EXPECT_EQ(doc.at("recording"), true);
  EXPECT_GT(doc.at("level").to_number<double>(), 0.0) << "the counter signal is not silent";
  EXPECT_EQ(doc.at("capacity_seconds").to_number<double>(), 60.0);
  for (const char* topic :
       {"homeassistant/sensor/rec/level/config", "homeassistant/binary_sensor/rec/recording/config",
        "homeassistant/button/rec/keep_last_minute/config"}) {
    EXPECT_TRUE(listener_->wait_for(topic, {}, kPatience)) << topic;
  }

  // A mark command is a POST /marks: the mark is held, answered, and an event.
  listener_->publish("rec/command", R"({"command":"mark","label":"from mqtt","seconds_ago":0.5})");
  std::optional<MqttReceived> result = wait("command/result");
  ASSERT_TRUE(result) << serve.log();
  json::object answer = json::parse(result->payload).as_object();
  EXPECT_EQ(answer.at("status"), 201) << result->payload;
  const json::value id = answer.at("result").at("id");
  std::optional<HttpReply> marks = http_get(serve.port(), "/marks");
  ASSERT_TRUE(marks.has_value());
  json::array held = json::parse(marks->body).as_array();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].at("id"), id);
  EXPECT_EQ(held[0].at("label"), "from mqtt");
  std::optional<MqttReceived> event = wait("event");
  ASSERT_TRUE(event);
  EXPECT_EQ(json::parse(event->payload).at("id"), id);
  // The route judges a bad one as it judges the request.
  listener_->clear();
  listener_->publish("rec/command", R"({"command":"mark","seconds_ago":"soon"})");
  result = wait("command/result");
  ASSERT_TRUE(result);
  EXPECT_EQ(json::parse(result->payload).at("status"), 400) << result->payload;

  // The broker goes and comes back: the state is published again.
  listener_.reset();
  broker_->stop();
  ASSERT_TRUE(serve.wait_for_log("connection lost")) << serve.log();
  ASSERT_TRUE(broker_->start());
  listener_ = std::make_unique<MqttListener>(broker_->port());
  ASSERT_TRUE(listener_->connected());
  EXPECT_TRUE(wait("state", [](const MqttReceived& m) { return !m.retained; })) << serve.log();
  EXPECT_TRUE(serve.wait_for_log("connected again")) << serve.log();

  // Killed without a word: the broker says "offline" for it.
  listener_->clear();
  EXPECT_EQ(serve.stop(SIGKILL), -1) << serve.log();
  EXPECT_TRUE(wait("availability", [](auto& m) { return m.payload == "offline"; }));
}

// A clip command keeps a clip as POST /clips does, on MQTT's behalf; its
// saving and a level trigger's firing are events like any other.
TEST_F(ServeMqtt, AClipCommandKeepsAClipAndItsSavingAndATriggerAreEvents) {
  HeadlessServe serve(test::FakeDevice::fixed("S16_LE", kRate, kChannels));
  serve.start({"--mqtt", broker_->url(), "--mqtt-topic", "rec", "--clips-dir", dir_.file("clips"),
               "--trigger-level", "-60", "--trigger-before", "0.2", "--trigger-after", "0.2"});
  ASSERT_TRUE(wait("availability", [](auto& m) { return m.payload == "online"; })) << serve.log();
  auto event_of = [](const std::string& kind, const std::string& cause = "") {
    return [kind, cause](const MqttReceived& m) {
      json::object e = json::parse(m.payload).as_object();
      if (e.at("event") != kind.c_str()) return false;
      return cause.empty() || e.at("cause") == cause.c_str();
    };
  };
  // The counter signal is loud from its first period on.
  std::optional<MqttReceived> trigger = wait("event", event_of("trigger"));
  ASSERT_TRUE(trigger) << serve.log();
  json::object fired = json::parse(trigger->payload).as_object();
  EXPECT_EQ(fired.at("threshold_dbfs").to_number<double>(), -60.0);
  EXPECT_TRUE(fired.contains("clip") && fired.contains("position")) << trigger->payload;

  listener_->publish("rec/command",
                     R"({"command":"clip","seconds_before":0.1,"seconds_after":0,"label":"mq"})");
  std::optional<MqttReceived> result = wait("command/result");
  ASSERT_TRUE(result) << serve.log();
  json::object answer = json::parse(result->payload).as_object();
  EXPECT_EQ(answer.at("status"), 202) << result->payload;
  const json::value id = answer.at("result").at("id");
  std::optional<MqttReceived> saved = wait("event", event_of("clip_saved", "mqtt"));
  ASSERT_TRUE(saved) << serve.log();
  EXPECT_EQ(json::parse(saved->payload).at("id"), id);
  EXPECT_EQ(json::parse(saved->payload).at("label"), "mq");
  std::optional<HttpReply> clips = http_get(serve.port(), "/clips");
  ASSERT_TRUE(clips.has_value());
  bool found = false;
  const json::value listed = json::parse(clips->body);
  for (const json::value& c : listed.as_array()) {
    if (c.at("id") == id) {
      found = true;
      EXPECT_EQ(c.at("cause"), "mqtt");
    }
  }
  EXPECT_TRUE(found) << clips->body;

  // Refused as the route refuses it.
  listener_->clear();
  listener_->publish("rec/command", R"({"command":"clip","seconds_before":-1})");
  result = wait("command/result");
  ASSERT_TRUE(result);
  EXPECT_EQ(json::parse(result->payload).at("status"), 400) << result->payload;
  EXPECT_EQ(serve.stop(), 0) << serve.log();
}

}  // namespace
}  // namespace auralith::testing
