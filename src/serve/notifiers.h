#pragma once
// Notifiers: the webhooks and the MQTT link of a serve run, started from its
// options and subscribed to the run's EventHub, and stopped together. The
// run gives the MQTT link what it asks of the service (its seams); the
// password file is read here, at the start, so a missing file stops the
// start with its reason.

#include <memory>
#include <vector>

#include "cli/cli.h"
#include "core/event_hub.h"
#include "core/result.h"
#include "notify/event_document.h"
#include "notify/mqtt_link.h"
#include "notify/notify_log.h"
#include "notify/webhook_sender.h"

namespace auralith {

class Notifiers {
 public:
  Notifiers() = default;
  Notifiers(Notifiers&&) = default;
  Notifiers& operator=(Notifiers&&) = default;
  ~Notifiers() { stop(); }

  // Starts one webhook sender per --notify-url and, with --mqtt, the MQTT
  // link with `seams`, each subscribed to `hub`. The options were checked
  // by check_serve_options.
  static Result<Notifiers> start(const ServeArgs& args, EventHub& hub, EventOrigin origin,
                                 MqttSeams seams, NotifyLog log);

  // Ends their threads: events published afterwards go nowhere, and the
  // seams are released.
  void stop();

 private:
  std::vector<std::unique_ptr<WebhookSender>> webhooks_;
  std::unique_ptr<MqttLink> mqtt_;
};

}  // namespace auralith
