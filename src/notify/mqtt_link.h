#pragma once
// MqttLink: the service on an MQTT broker, from a thread of its own
// ("mqtt"), which alone talks to libmosquitto. It publishes under the base
// topic T:
//   T/availability   "online" once connected, retained; "offline" when the
//                    service stops, and as the broker's last will when the
//                    connection dies without a word
//   T/state          the state document every interval and on each
//                    connection, retained (mqtt_documents.h)
//   T/event          each service event, as the webhooks get it
//   T/command/result the answer to each command
// and Home Assistant's discovery documents on each connection; it listens on
// T/command for commands (mqtt_command.h). The service's events reach it
// through a bounded queue (a publisher never waits) and wait there while the
// broker is away; the link reconnects by itself with growing delays, logging
// an outage once when it starts and once when it ends. The password is
// given to the broker and to nothing else.

#include <functional>
#include <memory>

#include "core/bounded_queue.h"
#include "core/event_hub.h"
#include "core/result.h"
#include "core/worker.h"
#include "notify/event_document.h"
#include "notify/mqtt_command.h"
#include "notify/mqtt_documents.h"
#include "notify/mqtt_settings.h"
#include "notify/notify_log.h"

namespace auralith {

// What the link asks of the service, on its own thread.
struct MqttSeams {
  std::function<MqttState()> state;
  CommandRoute mark;                        // as POST /marks
  CommandRoute clip = clips_not_available;  // as POST /clips
};

class MqttLink {
 public:
  // Starts the thread, which connects in the background: a broker that is
  // away at the start is waited for like one that goes away later. Fails
  // only when libmosquitto or a thread cannot be set up.
  static Result<std::unique_ptr<MqttLink>> start(MqttSettings settings, EventOrigin origin,
                                                 MqttSeams seams, NotifyLog log);
  ~MqttLink();  // stop()
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // What an EventHub calls; never waits.
  EventHub::Subscriber subscriber() const;

  // Says "offline" and disconnects (briefly: at most about a second), then
  // ends the thread. The seams are released once it returns.
  void stop();

  struct Session;

 private:
  MqttLink() = default;
  std::shared_ptr<BoundedQueue<ServiceEvent>> events_;
  std::shared_ptr<Session> session_;
  Worker worker_;
};

}  // namespace auralith
