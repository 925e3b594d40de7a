/*
 * Builds the webhook senders and then the MQTT link into a local object, and subscribes each to
 * the hub only once it has started. Any failure returns early, and that object's destructor then
 * stops the senders already running.
 */
#include "serve/notifiers.h"

#include <utility>

#include "notify/mqtt_settings.h"
#include "notify/webhook_url.h"

namespace auralith {

Result<Notifiers> Notifiers::start(const ServeArgs& args, EventHub& hub, EventOrigin origin,
                                   MqttSeams seams, NotifyLog log) {
  Notifiers started;
  for (const std::string& text : args.notify_urls) {
    Result<WebhookUrl> url = check_webhook_url(text);
    if (!url) return fail(std::move(url).error());
    Result<std::unique_ptr<WebhookSender>> sender =
        WebhookSender::start(std::move(*url), origin, log);
    if (!sender) return fail(std::move(sender).error());
    hub.subscribe((*sender)->subscriber());
    started.webhooks_.push_back(std::move(*sender));
  }
  if (!args.mqtt) return started;

  Result<MqttBroker> broker = parse_mqtt_broker(*args.mqtt);
  if (!broker) return fail(std::move(broker).error());
  MqttSettings settings;
  settings.broker = std::move(*broker);
  settings.topic = args.mqtt_topic.value_or(default_mqtt_topic(origin.host));
  if (Status topic = check_mqtt_topic(settings.topic); !topic)
    return fail(std::move(topic).error());
  // Capped at one day: 100000 seconds becomes 86400, while 30 stays 30.
  settings.interval = std::chrono::seconds(std::min<uint64_t>(args.mqtt_interval, 24 * 60 * 60));
  if (args.no_mqtt_discovery) {
    settings.discovery_prefix.reset();
  } else {
    settings.discovery_prefix = args.mqtt_discovery_prefix;
  }
  if (args.mqtt_password_file) {
    Result<MqttCredentials> credentials = read_mqtt_password_file(*args.mqtt_password_file);
    if (!credentials) return fail(std::move(credentials).error());
    settings.credentials = std::move(*credentials);
  }
  // The origin, seams and log are moved only here, after the webhook loop and the default topic
  // have read what they need.
  Result<std::unique_ptr<MqttLink>> link =
      MqttLink::start(std::move(settings), std::move(origin), std::move(seams), std::move(log));
  if (!link) return fail(std::move(link).error());
  hub.subscribe((*link)->subscriber());
  started.mqtt_ = std::move(*link);
  return started;
}

// All threads are ended before any sender is freed. A second call finds no link and no senders, so
// the destructor may follow an explicit stop.
void Notifiers::stop() {
  if (mqtt_) mqtt_->stop();
  for (auto& sender : webhooks_) sender->stop();
  mqtt_.reset();
  webhooks_.clear();
}

}  // namespace auralith
