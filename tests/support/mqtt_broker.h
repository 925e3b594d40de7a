#pragma once
// A real Mosquitto broker for a test, on a free loopback port, run in the
// foreground from a configuration file of the test's own (anonymous clients,
// loopback only, its sessions kept across a restart in the test's
// directory); and MqttListener, a client that subscribes to everything on it
// and keeps what arrives. Tests skip themselves when no
// `mosquitto` program is installed (Debian package mosquitto).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace auralith::testing {

class MosquittoBroker {
 public:
  // The broker program on PATH or in /usr/sbin; nothing when not installed.
  static std::optional<std::string> program();

  // Writes its configuration into `dir`, with `extra` lines, and starts it;
  // check running(). store() is a folder in `dir` the broker may read and
  // write whichever user it runs as.
  explicit MosquittoBroker(const std::string& dir, const std::string& extra = "");
  ~MosquittoBroker();  // stop()
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  uint16_t port() const { return port_; }
  const std::string& store() const { return store_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  // Whether it accepts connections (waited for after each start).
  bool running() const { return pid_ > 0 && accepting_; }

  // Ends the broker (SIGTERM, then waits for it).
  void stop();
  // Starts it again on the same port; true once it accepts connections.
  bool start();

 private:
  std::string config_;
  std::string log_;
  std::string store_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool accepting_ = false;
};

struct MqttReceived {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class MqttListener {
 public:
  // Connects to 127.0.0.1:`port` and subscribes to `filter`; check connected().
  // With a `session` name the broker keeps the subscription while the
  // listener is away, restarts included, and hands over what came meanwhile.
  explicit MqttListener(uint16_t port, const std::string& filter = "#",
                        const std::string& session = "");
  ~MqttListener();
  MqttListener(const MqttListener&) = delete;
  MqttListener& operator=(const MqttListener&) = delete;

  bool connected() const;
  void publish(const std::string& topic, const std::string& payload);

  std::vector<MqttReceived> received() const;
  // Waits until a message received on `topic` satisfies `met` (any message
  // on it when `met` is empty) and returns it; nothing past `timeout`.
  std::optional<MqttReceived> wait_for(
      const std::string& topic, const std::function<bool(const MqttReceived&)>& met = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Forgets what was received so far.
  void clear();

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  std::string filter_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool connected_ = false;
  std::vector<MqttReceived> received_;
};

}  // namespace auralith::testing
