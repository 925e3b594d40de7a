// What the webhooks and MQTT send and read: the event document, the MQTT
// commands turned into a route's query and their answers, the state and
// discovery documents, and the checks of the options' values.

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "notify/event_document.h"
#include "notify/mqtt_command.h"
#include "notify/mqtt_documents.h"
#include "notify/mqtt_settings.h"
#include "notify/webhook_url.h"
#include "support/scratch_dir.h"

namespace auralith {
namespace {

namespace json = boost::json;

TEST(EventDocument, CarriesTheKindTheOriginAndTheFieldsInOrder) {
  const std::string doc =
      write_event_json(mark_added_event(3, 96000, 1'781'571'723'456'789'000, "door \"<x>\"\n", 0),
                       {"studio", "mic:default"});
  EXPECT_EQ(doc, R"({"event":"mark","time":"2026-06-16T01:02:03.456789Z","host":"studio",)"
                 R"("source":"mic:default","id":3,"position":96000,"label":"door \"<x>\"\n"})");
  json::object gap =
      json::parse(write_event_json(gap_event(8, 16, 0.25, "overrun", 0), {})).as_object();
  EXPECT_EQ(gap.at("event"), "gap");
  EXPECT_EQ(gap.at("seconds").as_double(), 0.25);
  EXPECT_EQ(gap.at("cause"), "overrun");
}

TEST(MqttCommand, ParametersBecomeTheRoutesQuery) {
  struct Case {
    const char* payload;
    const char* command;
    const char* query;
  };
  for (const Case& c : {
           Case{R"({"command":"mark"})", "mark", ""},
           Case{R"({"command":"mark","label":"a b&c=d/é","seconds_ago":2.5})", "mark",
                "label=a%20b%26c%3Dd%2F%C3%A9&seconds_ago=2.5"},
           Case{R"({"seconds_before":60,"command":"clip","start":18446744073709551615})", "clip",
                "seconds_before=60&start=18446744073709551615"},
           Case{R"({"command":"mark","start":-1})", "mark", "start=-1"},
       }) {
    Result<MqttCommand> parsed = parse_mqtt_command(c.payload);
    ASSERT_TRUE(parsed) << c.payload << ": " << parsed.error().message();
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->query, c.query) << c.payload;
  }
}

TEST(MqttCommand, BadCommandsAreRefusedWithASentence) {
  struct Case {
    std::string payload;
    const char* error;
  };
  for (const Case& c : {
           Case{"", "the command is not a JSON object: "},
           Case{"[1]", "the command is not a JSON object"},
           Case{"{\"command\":\"mark\"", "the command is not a JSON object: "},
           Case{"{}", "the command names no \"command\""},
           Case{R"({"command":3})", "the command names no \"command\""},
           Case{R"({"command":"erase"})", "unknown command \"erase\"; known: mark, clip"},
           Case{R"({"command":"mark","label":null})",
                "parameter \"label\" must be a string or a number"},
           Case{R"({"command":"mark","label":{"a":1}})",
                "parameter \"label\" must be a string or a number"},
           Case{std::string(kMaxCommandBytes + 1, ' '), "the command is larger than 65536 bytes"},
       }) {
    Result<MqttCommand> parsed = parse_mqtt_command(c.payload);
    ASSERT_FALSE(parsed) << c.payload;
    EXPECT_TRUE(parsed.error().message().starts_with(c.error)) << parsed.error().message();
  }
}

TEST(MqttCommand, TheAnswerCarriesTheRoutesDocumentOrItsSentence) {
  EXPECT_EQ(write_command_result("mark", {201, "application/json", R"({"id":1})"}),
            R"({"command":"mark","status":201,"ok":true,"result":{"id":1}})");
  EXPECT_EQ(write_command_result("clip", clips_not_available("")),
            R"({"command":"clip","status":503,"ok":false,"error":"clips are not available"})");
  EXPECT_EQ(write_command_result("", {400, "text/plain", "bad"}),
            R"({"command":null,"status":400,"ok":false,"error":"bad"})");
  // A body that claims to be JSON and is not stays one JSON value.
  EXPECT_EQ(write_command_result("mark", {200, "application/json", "{oops"}),
            R"({"command":"mark","status":200,"ok":true,"result":"{oops"})");
}

TEST(MqttDocuments, StateHasTheLevelInDbfsWithAFloorForSilence) {
  MqttState state{.source = "mic:x",
                  .recording = true,
                  .level = 0.5f,
                  .buffered_seconds = 1.5,
                  .capacity_seconds = 60};
  json::object doc = json::parse(write_state_json(state, 0)).as_object();
  EXPECT_EQ(doc.at("source"), "mic:x");
  EXPECT_EQ(doc.at("recording"), true);
  EXPECT_EQ(doc.at("level").as_double(), 0.5);
  EXPECT_EQ(doc.at("level_dbfs").as_double(), -6.02);
  EXPECT_EQ(doc.at("buffered_seconds").as_double(), 1.5);
  state.level = 0.0f;
  EXPECT_EQ(json::parse(write_state_json(state, 0)).at("level_dbfs").to_number<double>(),
            kLevelFloorDbfs);
  state.level = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(json::parse(write_state_json(state, 0)).at("level").to_number<double>(), 0.0);
}

TEST(MqttDocuments, DiscoveryNamesOneDeviceWithItsThreeEntities) {
  std::vector<MqttMessage> docs =
      discovery_messages("homeassistant", "auralith/my host", "my host");
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].topic, "homeassistant/sensor/auralith_my_host/level/config");
  EXPECT_EQ(docs[1].topic, "homeassistant/binary_sensor/auralith_my_host/recording/config");
  EXPECT_EQ(docs[2].topic, "homeassistant/button/auralith_my_host/keep_last_minute/config");
  for (const MqttMessage& m : docs) {
    json::object doc = json::parse(m.payload).as_object();
    EXPECT_EQ(doc.at("availability_topic"), "auralith/my host/availability");
    EXPECT_EQ(doc.at("device").at("identifiers").at(0), "auralith_my_host");
  }
  json::object button = json::parse(docs[2].payload).as_object();
  EXPECT_EQ(button.at("command_topic"), "auralith/my host/command");
  // The press is a command the link understands: a clip of the last minute.
  Result<MqttCommand> press =
      parse_mqtt_command(std::string(button.at("payload_press").as_string()));
  ASSERT_TRUE(press);
  EXPECT_EQ(press->command, "clip");
  EXPECT_EQ(press->query, "seconds_before=60&seconds_after=0&label=keep%20the%20last%20minute");
  EXPECT_EQ(json::parse(docs[0].payload).at("state_topic"), "auralith/my host/state");
}

// The entity id asked for is one Home Assistant accepts (lower case, no '-',
// no '_' at either end or twice), whatever the base topic; object_id, which
// it no longer reads, is not sent.
TEST(MqttDocuments, DiscoveryAsksForValidEntityIds) {
  struct Case {
    const char* topic;
    const char* level_entity;
  };
  for (const Case& c : {
           Case{"auralith/studio", "sensor.auralith_studio_level"},
           Case{"Home/Rec-2", "sensor.home_rec_2_level"},
           Case{"_a//b_", "sensor.a_b_level"},
           Case{"рекордер", "sensor.level"},
       }) {
    std::vector<MqttMessage> docs = discovery_messages("ha", c.topic, "host");
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_TRUE(docs[0].topic.starts_with("ha/sensor/")) << docs[0].topic;
    json::object level = json::parse(docs[0].payload).as_object();
    EXPECT_EQ(level.at("default_entity_id"), c.level_entity) << c.topic;
    EXPECT_FALSE(level.contains("object_id"));
    EXPECT_TRUE(json::parse(docs[1].payload)
                    .at("default_entity_id")
                    .as_string()
                    .starts_with("binary_sensor."));
    EXPECT_TRUE(
        json::parse(docs[2].payload).at("default_entity_id").as_string().starts_with("button."));
  }
}

TEST(MqttSettings, BrokerAddresses) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  };
  for (const Case& c : {
           Case{"mqtt://broker.lan:1884", "broker.lan", 1884},
           Case{"mqtt://10.0.0.2", "10.0.0.2", 1883},
           Case{"mqtt://10.0.0.2/", "10.0.0.2", 1883},
           Case{"mqtt://[::1]:1999", "::1", 1999},
           Case{"mqtt://[::1]", "::1", 1883},
           Case{"mqtts://broker:8883", nullptr, 0},
           Case{"http://broker", nullptr, 0},
           Case{"broker:1883", nullptr, 0},
           Case{"mqtt://", nullptr, 0},
           Case{"mqtt://broker:", nullptr, 0},
           Case{"mqtt://broker:0", nullptr, 0},
           Case{"mqtt://broker:65536", nullptr, 0},
           Case{"mqtt://broker:1x", nullptr, 0},
           Case{"mqtt://user:pw@broker", nullptr, 0},
           Case{"mqtt://broker/topic", nullptr, 0},
           Case{"mqtt://[::1", nullptr, 0},
       }) {
    Result<MqttBroker> broker = parse_mqtt_broker(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(broker) << c.text;
      EXPECT_TRUE(broker.error().message().starts_with("--mqtt must look like mqtt://HOST:PORT: "))
          << broker.error().message();
      continue;
    }
    ASSERT_TRUE(broker) << c.text << ": " << broker.error().message();
    EXPECT_EQ(broker->host, c.host);
    EXPECT_EQ(broker->port, c.port);
  }
}

TEST(MqttSettings, BrokerRefusalsSayWhy) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"mqtt://[::1", "an IPv6 address lacks its ']'"},
      {"mqtt://[::1]x", "unexpected text after the address"},
      {"mqtt://[::1]:", "the port is empty"},
      {"mqtt://broker:", "the port is empty"},
      {"mqtt://:1883", "the host is empty"},
      {"mqtt://[]:1883", "the host is empty"},
      {"mqtt://[]", "the host is empty"},
      {"mqtt://broker:0", "invalid port 0"},
      {"mqtt://broker:1x", "invalid port 1x"},
      {"mqtt://[::1]:65536", "invalid port 65536"},
      {"mqtt://broker:-1", "invalid port -1"},
  };
  for (const Case& c : cases) {
    Result<MqttBroker> broker = parse_mqtt_broker(c.text);
    ASSERT_FALSE(broker) << c.text;
    EXPECT_EQ(broker.error().message(),
              std::string("--mqtt must look like mqtt://HOST:PORT: ") + c.why);
  }
  // An unbracketed IPv6 address splits at its last colon; leading zeros
  // are part of a port.
  EXPECT_EQ(parse_mqtt_broker("mqtt://::1:1884").value(), (MqttBroker{"::1", 1884}));
  EXPECT_EQ(parse_mqtt_broker("mqtt://broker:001884").value(), (MqttBroker{"broker", 1884}));
}

TEST(MqttSettings, TopicsAndTheDefaultTopic) {
  EXPECT_EQ(default_mqtt_topic("studio"), "auralith/studio");
  EXPECT_EQ(default_mqtt_topic("a/b+c#"), "auralith/a_b_c_");
  EXPECT_EQ(default_mqtt_topic(""), "auralith/localhost");
  EXPECT_TRUE(check_mqtt_topic("home/recorder"));
  for (std::string bad : {std::string(""), std::string("a/+/b"), std::string("a/#"),
                          std::string("a\0b", 3), std::string("\xff")}) {
    Status checked = check_mqtt_topic(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_NE(checked.error().message().find("cannot be published to"), std::string::npos);
  }
  EXPECT_TRUE(check_mqtt_discovery_prefix("homeassistant"));
  EXPECT_EQ(check_mqtt_discovery_prefix("ha/#").error().message(),
            "--mqtt-discovery-prefix ha/# cannot be published to: it holds a wildcard ('+' or "
            "'#') or a NUL");
}

class MqttPasswordFile : public testing::ScratchDirTest {};

TEST_F(MqttPasswordFile, UserAndPasswordFromTheFirstLineAndNoSecretInAFailure) {
  std::ofstream(path("both")) << "alice:s3cr:et\nignored\n";
  Result<MqttCredentials> both = read_mqtt_password_file(path("both"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->username, "alice");
  EXPECT_EQ(both->password, "s3cr:et");

  std::ofstream(path("user")) << "bob\r\n";
  Result<MqttCredentials> user = read_mqtt_password_file(path("user"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "bob");
  EXPECT_FALSE(user->password.has_value());

  std::ofstream(path("nouser")) << ":hunter2\n";
  Result<MqttCredentials> nouser = read_mqtt_password_file(path("nouser"));
  ASSERT_FALSE(nouser);
  EXPECT_EQ(nouser.error().message(),
            "--mqtt-password-file " + path("nouser") + " holds no user name");
  EXPECT_EQ(nouser.error().message().find("hunter2"), std::string::npos);

  Result<MqttCredentials> missing = read_mqtt_password_file(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read --mqtt-password-file " + path("missing"));
}

TEST(WebhookUrl, OnlyHttpAndHttpsAndLogsShowNoPathOrQuery) {
  Result<WebhookUrl> url = check_webhook_url("https://hooks.example:8443/T0/secret?k=v");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->url, "https://hooks.example:8443/T0/secret?k=v");
  EXPECT_EQ(url->shown, "https://hooks.example:8443");
  EXPECT_EQ(check_webhook_url("HTTP://127.0.0.1/x")->shown, "http://127.0.0.1");
  for (const char* bad : {"ftp://example/x", "file:///etc/passwd", "mqtt://broker:1883"}) {
    Result<WebhookUrl> refused = check_webhook_url(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), std::string("--notify-url ") + bad +
                                             ": only http:// and https:// URLs can receive events");
  }
  // A user name or password would go out as "Authorization: Basic": refused,
  // naming the receiver without them.
  struct Userinfo {
    const char* url;
    const char* shown;
  };
  for (const Userinfo c :
       {Userinfo{"https://alice:s3cret@hooks.example/T0", "https://hooks.example"},
        Userinfo{"http://alice@127.0.0.1:8080/x", "http://127.0.0.1:8080"},
        Userinfo{"https://:s3cret@hooks.example/", "https://hooks.example"}}) {
    Result<WebhookUrl> refused = check_webhook_url(c.url);
    ASSERT_FALSE(refused) << c.url;
    EXPECT_EQ(refused.error().message(),
              std::string("--notify-url ") + c.shown +
                  ": a webhook URL cannot carry a user name or password (user:password@), which "
                  "would be sent as an Authorization header; put the secret into the URL's path "
                  "or query instead");
  }
  for (const char* bad : {"", "example.com/hook", "http://"}) {
    Result<WebhookUrl> refused = check_webhook_url(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().message().starts_with(std::string("--notify-url ") + bad +
                                                      " is not a URL: "))
        << refused.error().message();
  }
}

}  // namespace
}  // namespace auralith
