/*
 * Keeps one MQTT connection alive from a single thread and moves everything through it. start()
 * prepares the client and hands it to the thread, where run() connects, turns the mosquitto loop,
 * drains the event queue and publishes the state when it is due. Callbacks fire inside that loop,
 * so on_connect and on_message share the session's plain fields with run() without a lock. Other
 * threads reach the session through the event queue and the stopping flag, and stop() clears the
 * seams only after the worker has stopped.
 */
#include "notify/mqtt_link.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace auralith {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepaliveSeconds = 30;
// How long one turn of the loop waits on the socket: also how soon a queued
// event goes out and how soon a stop is seen.
constexpr int kLoopMs = 100;
// The wait between attempts doubles from the first value up to the longest: 1, 2, 4, 8, 8 seconds
// and so on.
constexpr std::chrono::milliseconds kFirstRetry{1'000};
constexpr std::chrono::milliseconds kLongestRetry{8'000};
// One budget for the whole farewell, both flushing "offline" and waiting for the disconnect.
constexpr std::chrono::milliseconds kGoodbye{1'000};

void init_mosquitto_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)mosquitto_lib_init(); });
}

}  // namespace

// Shared between the link and its thread. Apart from the queue and the flag, its fields are filled
// in before the thread starts and then belong to that thread until it ends.
struct MqttLink::Session {
  MqttSettings settings;
  EventOrigin origin;
  MqttSeams seams;
  NotifyLog log;
  std::shared_ptr<BoundedQueue<ServiceEvent>> events;
  // Atomic because it is set from outside the thread; run() looks at it once per turn.
  std::atomic<bool> stopping{false};

  // Only the link's thread touches these.
  mosquitto* mosq = nullptr;
  std::string shown;  // "host:port", for the log
  bool connected = false;
  bool ever_connected = false;
  bool outage_logged = false;
  // Set by on_connect before run() first compares it, since run() gets that far only while
  // connected.
  Clock::time_point next_state{};

  std::string topic(std::string_view leaf) const {
    return settings.topic + "/" + std::string(leaf);
  }

  void publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    // A publish that fails goes with the connection; the state is sent again
    // on the next one and the events are not worth more than that.
    (void)mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), qos, retain);
  }

  // QoS 0 is enough, as a lost state is replaced at the next interval; retained, so that a new
  // subscriber sees the last one at once.
  void publish_state() {
    if (!seams.state) return;
    publish(topic("state"), write_state_json(seams.state(), realtime_now()), 0, true);
  }

  // May be called on every failed attempt: it always marks the link as down, but logs only the
  // first failure until on_connect clears outage_logged.
  void note_outage(std::string_view why) {
    connected = false;
    if (outage_logged) return;
    outage_logged = true;
    notify_log(log, LogPriority::kWarning,
               ever_connected
                   ? fmt::format("mqtt broker {}: connection lost ({}); reconnecting", shown, why)
                   : fmt::format("mqtt broker {}: cannot connect ({}); trying again", shown, why));
  }

  // Runs for each answer of the broker to a connection attempt, accepted or refused. The client
  // uses clean sessions, so the broker forgets the subscription when a connection ends, and it has
  // to be made again here every time.
  void on_connect(int rc) {
    if (rc != 0) {
      note_outage(mosquitto_connack_string(rc));
      return;
    }
    notify_log(log, LogPriority::kInfo,
               fmt::format("mqtt broker {}: connected{}", shown, ever_connected ? " again" : ""));
    // Set after the log line above, which needs the old ever_connected to choose between
    // "connected" and "connected again".
    connected = true;
    ever_connected = true;
    outage_logged = false;
    (void)mosquitto_subscribe(mosq, nullptr, topic("command").c_str(), 1);
    publish(topic("availability"), "online", 1, true);
    if (settings.discovery_prefix) {
      for (const MqttMessage& m :
           discovery_messages(*settings.discovery_prefix, settings.topic, origin.host)) {
        publish(m.topic, m.payload, 1, true);
      }
    }
    publish_state();
    next_state = Clock::now() + settings.interval;
  }

  // Every command on this topic that can be read or refused gets its answer published. An empty
  // message has a null payload, which becomes an empty view, fails to parse and is answered with
  // status 400 and a null command.
  void on_message(const mosquitto_message* message) {
    if (message == nullptr || message->topic == nullptr || topic("command") != message->topic) {
      return;
    }
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   message->payload == nullptr ? 0 : message->payloadlen);
    std::string answer;
    Result<MqttCommand> command = parse_mqtt_command(payload);
    if (!command) {
      answer = write_command_result("", {400, "text/plain", command.error().message()});
    } else {
      // parse_mqtt_command lets only "mark" and "clip" through, so the second branch means clip.
      // An empty function is answered with 503 instead of being called, which would throw.
      const CommandRoute& route = command->command == "mark" ? seams.mark : seams.clip;
      const RouteAnswer routed =
          route ? route(command->query) : RouteAnswer{503, "text/plain", "not available"};
      answer = write_command_result(command->command, routed);
    }
    // Not retained: an answer belongs to the moment, and a later subscriber should not take it for
    // its own.
    publish(topic("command/result"), answer, 1, false);
  }

  void drain_events() {
    // A deadline of now takes what is already queued without waiting for more, so the loop soon
    // gets back to the socket.
    while (std::optional<ServiceEvent> e = events->pop_until(Clock::now())) {
      publish(topic("event"), write_event_json(*e, origin), 1, false);
    }
  }

  // Each turn either waits and reconnects, or gives mosquitto up to 100 ms on the socket and then
  // sends what is due. A failure at any point sets need_reconnect, and the next turn starts with
  // the wait.
  void run() {
    std::chrono::milliseconds retry = kFirstRetry;
    int rc = mosquitto_connect_async(mosq, settings.broker.host.c_str(), settings.broker.port,
                                     kKeepaliveSeconds);
    bool need_reconnect = rc != MOSQ_ERR_SUCCESS;
    if (need_reconnect) note_outage(mosquitto_strerror(rc));
    while (!stopping.load()) {
      if (need_reconnect) {
        // Waits on the queue rather than sleeping, because stop closes it: an 8 second delay then
        // ends at once.
        if (events->wait_closed_until(Clock::now() + retry)) break;
        retry = std::min(retry * 2, kLongestRetry);
        rc = mosquitto_reconnect_async(mosq);
        if (rc != MOSQ_ERR_SUCCESS) {
          // For MOSQ_ERR_ERRNO the cause is in errno, which has to be read before another call
          // changes it.
          note_outage(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
          continue;
        }
        need_reconnect = false;
      }
      rc = mosquitto_loop(mosq, kLoopMs, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        note_outage(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
        need_reconnect = true;
        continue;
      }
      // The socket can be open before the broker has accepted the login. Until then the events
      // stay in their queue.
      if (!connected) continue;
      // Reset only once accepted, so a broker that takes the socket but refuses the login is still
      // retried at growing intervals.
      retry = kFirstRetry;
      drain_events();
      if (Clock::now() >= next_state) {
        publish_state();
        next_state = Clock::now() + settings.interval;
      }
    }
    if (connected) say_goodbye();
  }

  // "offline" in place of the will, which the broker drops on a clean
  // disconnect; bounded, so a broker that stopped reading delays nothing.
  void say_goodbye() {
    publish(topic("availability"), "offline", 1, true);
    const auto deadline = Clock::now() + kGoodbye;
    // Turns the loop until "offline" has left the client's buffer, since disconnecting first could
    // cut it off.
    while (mosquitto_want_write(mosq) && Clock::now() < deadline) {
      if (mosquitto_loop(mosq, 50, 1) != MOSQ_ERR_SUCCESS) return;
    }
    (void)mosquitto_disconnect(mosq);
    // disconnect_callback clears connected from inside this loop, which ends the wait.
    while (connected && Clock::now() < deadline) {
      if (mosquitto_loop(mosq, 50, 1) != MOSQ_ERR_SUCCESS) return;
    }
  }
};

namespace {

// obj is the session pointer that start() gave to mosquitto_new; the thread's own shared_ptr keeps
// it valid while callbacks can run.
MqttLink::Session& session_of(void* obj) { return *static_cast<MqttLink::Session*>(obj); }

// No exception may cross libmosquitto's C frames: each callback ends here.
template <class F>
void guarded(MqttLink::Session& s, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    notify_log(s.log, LogPriority::kError, fmt::format("mqtt: {}", e.what()));
  } catch (...) {
    notify_log(s.log, LogPriority::kError, "mqtt: unexpected failure");
  }
}

void connect_callback(mosquitto*, void* obj, int rc) {
  guarded(session_of(obj), [&] { session_of(obj).on_connect(rc); });
}
// Needs no guard, as the assignment cannot throw. It logs nothing either: the failing loop call
// reports the outage in run().
void disconnect_callback(mosquitto*, void* obj, int) { session_of(obj).connected = false; }
void message_callback(mosquitto*, void* obj, const mosquitto_message* message) {
  guarded(session_of(obj), [&] { session_of(obj).on_message(message); });
}

struct MosquittoFree {
  void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};

}  // namespace

Result<std::unique_ptr<MqttLink>> MqttLink::start(MqttSettings settings, EventOrigin origin,
                                                  MqttSeams seams, NotifyLog log) {
  // The library must be initialised before mosquitto_new. Any early return below destroys a link
  // without a running thread, which stop() has to cope with.
  init_mosquitto_once();
  std::unique_ptr<MqttLink> link(new MqttLink());
  link->events_ = std::make_shared<BoundedQueue<ServiceEvent>>(256);
  auto session = std::make_shared<Session>();
  // A colon in the host means an IPv6 address, shown as "[::1]:1883" so that the port stays
  // distinct. Built before settings is moved from.
  session->shown = settings.broker.host.find(':') != std::string::npos
                       ? fmt::format("[{}]:{}", settings.broker.host, settings.broker.port)
                       : fmt::format("{}:{}", settings.broker.host, settings.broker.port);
  session->settings = std::move(settings);
  session->origin = std::move(origin);
  session->seams = std::move(seams);
  session->log = std::move(log);
  session->events = link->events_;

  // Owned by the session's thread from its start to its end.
  std::shared_ptr<mosquitto> mosq(mosquitto_new(nullptr, true, session.get()), MosquittoFree{});
  if (!mosq) return fail(AppError("failed to set up the MQTT client: out of memory"));
  mosquitto_int_option(mosq.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  const std::string will_topic = session->topic("availability");
  // The will travels in the connect request, so it must be set before run() connects. 7 is the
  // length of "offline".
  if (mosquitto_will_set(mosq.get(), will_topic.c_str(), 7, "offline", 1, true) !=
      MOSQ_ERR_SUCCESS) {
    return fail(AppError("failed to set up the MQTT client: the last will was refused"));
  }
  // A missing password is passed as null, which sends the user name alone; an empty one is sent as
  // an empty password.
  if (const auto& c = session->settings.credentials) {
    if (mosquitto_username_pw_set(mosq.get(), c->username.c_str(),
                                  c->password ? c->password->c_str() : nullptr) !=
        MOSQ_ERR_SUCCESS) {
      return fail(AppError("failed to set up the MQTT client: the credentials were refused"));
    }
  }
  mosquitto_connect_callback_set(mosq.get(), connect_callback);
  mosquitto_disconnect_callback_set(mosq.get(), disconnect_callback);
  mosquitto_message_callback_set(mosq.get(), message_callback);
  session->mosq = mosq.get();
  link->session_ = session;

  // The thread's function holds its own references to the session and the client, so both outlive
  // start(). The second function ends the thread: the flag stops a running loop, and closing the
  // queue cuts a retry wait short.
  Result<Worker> worker = Worker::start(
      "mqtt", [session, mosq] { session->run(); },
      [session] {
        session->stopping.store(true);
        session->events->close();
      });
  if (!worker) return fail(std::move(worker).error());
  link->worker_ = std::move(*worker);
  return link;
}

MqttLink::~MqttLink() { stop(); }

void MqttLink::stop() {
  // Must come first: the thread calls the seams without a lock, so they may be cleared only when
  // it is done.
  worker_.stop();
  // The seams hold the service's ring: let go of them with the thread.
  if (session_) session_->seams = {};
}

EventHub::Subscriber MqttLink::subscriber() const {
  // Captures the queue and not the link, so the subscriber holds no pointer to an object that may
  // be gone.
  return [events = events_](const ServiceEvent& event) { events->push(event); };
}

}  // namespace auralith
