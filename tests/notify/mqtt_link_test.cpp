// The MQTT link against a real Mosquitto broker started by the test: what
// it publishes on connecting (availability, discovery, state), the events,
// commands and their answers, a broker restart ridden out with the events
// of the outage kept, and "offline" at the stop.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "notify/mqtt_link.h"
#include "support/mqtt_broker.h"
#include "support/read_file.h"
#include "support/scratch_dir.h"

namespace auralith {
namespace {

using namespace std::chrono_literals;
using testing::MosquittoBroker;
using testing::MqttListener;
using testing::MqttReceived;
namespace json = boost::json;

constexpr const char* kTopic = "test/recorder";

class MqttLinkTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    if (!MosquittoBroker::program()) {
      GTEST_SKIP() << "the mosquitto broker is not installed (Debian package mosquitto)";
    }
    ScratchDirTest::SetUp();
    broker_ = std::make_unique<MosquittoBroker>(dir_.string());
    ASSERT_TRUE(broker_->running()) << "the test's broker did not start";
    listener_ = std::make_unique<MqttListener>(broker_->port());
    ASSERT_TRUE(listener_->connected());
  }

  std::unique_ptr<MqttLink> start_link(
      std::optional<MqttCredentials> credentials = std::nullopt, uint16_t port = 0,
      std::optional<std::string> discovery_prefix = "homeassistant") {
    MqttSettings settings;
    settings.discovery_prefix = std::move(discovery_prefix);
    settings.broker = {"127.0.0.1", port != 0 ? port : broker_->port()};
    settings.credentials = std::move(credentials);
    settings.topic = kTopic;
    settings.interval = 200ms;
    MqttSeams seams;
    seams.state = [this] {
      MqttState s;
      s.source = "mic:test";
      s.recording = true;
      s.buffered_seconds = static_cast<double>(++states_);
      return s;
    };
    seams.mark = [this](std::string_view query) {
      std::lock_guard lock(mutex_);
      mark_queries_.emplace_back(query);
      return RouteAnswer{201, "application/json", R"({"id":5,"label":"x"})"};
    };
    Result<std::unique_ptr<MqttLink>> link =
        MqttLink::start(std::move(settings), {"host", "mic:test"}, std::move(seams),
                        [this](LogPriority, const std::string& line) {
                          std::lock_guard lock(mutex_);
                          log_.push_back(line);
                        });
    EXPECT_TRUE(link);
    return std::move(*link);
  }

  size_t logged(const std::string& part) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const std::string& l : log_) n += l.find(part) != std::string::npos;
    return n;
  }

  std::optional<MqttReceived> wait(const std::string& leaf,
                                   const std::function<bool(const MqttReceived&)>& met = {}) {
    return listener_->wait_for(std::string(kTopic) + "/" + leaf, met);
  }

  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttListener> listener_;
  std::atomic<int> states_{0};
  std::mutex mutex_;
  std::vector<std::string> mark_queries_;
  std::vector<std::string> log_;
};

TEST_F(MqttLinkTest, PublishesStateDiscoveryAndEventsAndAnswersCommands) {
  auto link = start_link();
  std::optional<MqttReceived> online =
      wait("availability", [](auto& m) { return m.payload == "online"; });
  ASSERT_TRUE(online);

  // The state again and again, each a document of the seam's.
  ASSERT_TRUE(wait("state", [](const MqttReceived& m) {
    return json::parse(m.payload).at("buffered_seconds").to_number<double>() >= 3;
  }));
  for (const char* topic : {"homeassistant/sensor/test_recorder/level/config",
                            "homeassistant/binary_sensor/test_recorder/recording/config",
                            "homeassistant/button/test_recorder/keep_last_minute/config"}) {
    std::optional<MqttReceived> doc = listener_->wait_for(topic);
    ASSERT_TRUE(doc) << topic;
    EXPECT_EQ(json::parse(doc->payload).at("availability_topic"), "test/recorder/availability");
  }

  EventHub hub;
  hub.subscribe(link->subscriber());
  hub.publish(mark_added_event(9, 48, std::nullopt, "bell", 0));
  std::optional<MqttReceived> event = wait("event");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, write_event_json(mark_added_event(9, 48, std::nullopt, "bell", 0),
                                             {"host", "mic:test"}));

  struct Case {
    std::string command;
    std::string answer;
  };
  for (
      const Case& c : {
          Case{R"({"command":"mark","label":"door","seconds_ago":1.5})",
               R"({"command":"mark","status":201,"ok":true,"result":{"id":5,"label":"x"}})"},
          Case{R"({"command":"clip","seconds_before":60})",
               R"({"command":"clip","status":503,"ok":false,"error":"clips are not available"})"},
          Case{
              "not json",
              R"({"command":null,"status":400,"ok":false,"error":"the command is not a JSON object: syntax error"})"},
      }) {
    listener_->clear();
    listener_->publish(std::string(kTopic) + "/command", c.command);
    std::optional<MqttReceived> answer = wait("command/result");
    ASSERT_TRUE(answer) << c.command;
    EXPECT_EQ(answer->payload, c.answer);
  }
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(mark_queries_, std::vector<std::string>{"label=door&seconds_ago=1.5"});
  }

  listener_->clear();
  link->stop();
  EXPECT_TRUE(wait("availability", [](auto& m) { return m.payload == "offline"; }));
  EXPECT_EQ(logged("connected"), 1u);
}

TEST_F(MqttLinkTest, ABrokerRestartIsRiddenOutAndTheOutagesEventsFollow) {
  auto link = start_link();
  EventHub hub;
  hub.subscribe(link->subscriber());
  ASSERT_TRUE(wait("state"));

  // A listener whose session the broker keeps: it misses nothing of what
  // comes while it is away, however the link's reconnection and its own fall.
  listener_ = std::make_unique<MqttListener>(broker_->port(), "#", "restart-listener");
  ASSERT_TRUE(listener_->connected());
  listener_.reset();
  broker_->stop();
  // The link sees the broker gone before it comes back.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (logged("connection lost") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(logged("connection lost"), 1u);
  hub.publish(device_lost_event("mic:test", 0));  // waits in the queue meanwhile

  ASSERT_TRUE(broker_->start());
  listener_ = std::make_unique<MqttListener>(broker_->port(), "#", "restart-listener");
  ASSERT_TRUE(listener_->connected());
  EXPECT_TRUE(
      wait("event", [](auto& m) { return m.payload.find("device_lost") != std::string::npos; }));
  const int before = states_.load();
  EXPECT_TRUE(wait("state", [&](const MqttReceived& m) {
    return json::parse(m.payload).at("buffered_seconds").to_number<double>() > before;
  }));
  EXPECT_TRUE(wait("availability", [](auto& m) { return m.payload == "online"; }));
  EXPECT_EQ(logged("connected again"), 1u);
  EXPECT_EQ(logged("connection lost"), 1u);
}

// A broker that wants a user and password: the link's are taken, wrong ones
// are refused and logged once, and the password shows in no line.
TEST_F(MqttLinkTest, CredentialsReachTheBrokerAndNoLog) {
  MosquittoBroker secured(dir_.string() + "/secured", "allow_anonymous false\npassword_file " +
                                                          dir_.string() +
                                                          "/secured/mosquitto-store/passwd\n");
  // The password file is written before the broker reads it, at its start.
  secured.stop();
  const std::string passwd = secured.store() + "passwd";
  ASSERT_EQ(
      std::system(
          ("mosquitto_passwd -c -b " + passwd + " alice 's3cret pw' >/dev/null 2>&1").c_str()),
      0);
  std::filesystem::permissions(
      passwd, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  ASSERT_TRUE(secured.start()) << testing::read_file(dir_.string() + "/secured/mosquitto.log");

  auto wrong = start_link(MqttCredentials{"alice", "guess"}, secured.port());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (logged("cannot connect") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logged("mqtt broker 127.0.0.1:" + std::to_string(secured.port()) +
                   ": cannot connect (Connection Refused: not authorised.)"),
            1u);
  wrong->stop();

  auto right = start_link(MqttCredentials{"alice", "s3cret pw"}, secured.port());
  while (logged(": connected") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logged(": connected"), 1u);
  right->stop();
  EXPECT_EQ(logged("s3cret"), 0u);
  EXPECT_EQ(logged("guess"), 0u);
}

// The discovery documents go under the prefix asked for, or nowhere. The
// link publishes them on connecting, before the first state, on one
// connection: once a state has arrived, any discovery document has too.
TEST_F(MqttLinkTest, DiscoveryGoesUnderItsPrefixOrNowhere) {
  struct Case {
    std::optional<std::string> prefix;
    std::vector<std::string> configs;  // the topics of every ".../config" received
  };
  for (const Case& c : {
           Case{"home/ha",
                {"home/ha/sensor/test_recorder/level/config",
                 "home/ha/binary_sensor/test_recorder/recording/config",
                 "home/ha/button/test_recorder/keep_last_minute/config"}},
           Case{std::nullopt, {}},
       }) {
    listener_->clear();
    auto link = start_link(std::nullopt, 0, c.prefix);
    ASSERT_TRUE(wait("state", [](const MqttReceived& m) {
      return json::parse(m.payload).at("buffered_seconds").to_number<double>() >= 1;
    }));
    std::vector<std::string> configs;
    for (const MqttReceived& m : listener_->received()) {
      if (m.topic.ends_with("/config")) configs.push_back(m.topic);
    }
    EXPECT_EQ(configs, c.configs) << c.prefix.value_or("(none)");
    link->stop();
  }
}

}  // namespace
}  // namespace auralith
