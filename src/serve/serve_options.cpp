/*
 * Tests the serve arguments one after another and returns the first failure, so the order of the
 * tests decides which message appears when several options are wrong. Numeric limits come first,
 * then every webhook URL, then the MQTT settings. Parsed URLs, brokers and credentials are dropped
 * here; only the verdict leaves the function.
 */
#include "serve/serve_options.h"

#include "notify/mqtt_settings.h"
#include "notify/webhook_url.h"

namespace auralith {

Status check_serve_options(const ServeArgs& args) {
  // `<= 0` rather than `!(x > 0)`: NaN passes here on purpose.
  if (args.ring_minutes <= 0.0f) {
    return fail(AppError("--ring-minutes must be greater than zero"));
  }
  // An option that was not given passes; 0 is refused only when it was set explicitly.
  if (args.run_seconds && *args.run_seconds <= 0.0f) {
    return fail(AppError("--run-seconds must be greater than zero"));
  }
  if (args.status_ms == 0) {
    return fail(AppError("--status-ms must be greater than zero"));
  }
  if (args.fallback_sample_rate == 0) {
    return fail(AppError("--fallback-sample-rate must be greater than zero"));
  }
  if (args.fallback_channels == 0) {
    return fail(AppError("--fallback-channels must be greater than zero"));
  }
  if (args.response_memory_mib && *args.response_memory_mib == 0) {
    return fail(AppError("--response-memory-mib must be greater than zero"));
  }
  if (args.ring_sync_seconds == 0) {
    return fail(AppError("--ring-sync-seconds must be greater than zero"));
  }
  if (args.archive_segment_seconds == 0) {
    return fail(AppError("--archive-segment-seconds must be greater than zero"));
  }
  // A peak never goes above full scale: a higher level would never fire.
  if (args.trigger_level && !(*args.trigger_level <= 0.0f)) {
    // The negated comparison also brings NaN here, because NaN <= 0 is false. A level of exactly 0
    // or of -3 passes.
    return fail(AppError("--trigger-level must be at most 0 dBFS"));
  }
  for (const std::string& url : args.notify_urls) {
    if (Result<WebhookUrl> checked = check_webhook_url(url); !checked) {
      return fail(std::move(checked).error());
    }
  }
  // Without a broker the other MQTT options are not looked at, so an interval of 0 passes then.
  if (args.mqtt) {
    if (Result<MqttBroker> broker = parse_mqtt_broker(*args.mqtt); !broker) {
      return fail(std::move(broker).error());
    }
    if (args.mqtt_topic) {
      if (Status topic = check_mqtt_topic(*args.mqtt_topic); !topic) return topic;
    }
    // The prefix matters only with discovery on, so a bad one is tolerated when discovery is off.
    if (!args.no_mqtt_discovery) {
      if (Status prefix = check_mqtt_discovery_prefix(args.mqtt_discovery_prefix); !prefix)
        return prefix;
    }
    if (args.mqtt_interval == 0) {
      return fail(AppError("--mqtt-interval must be greater than zero"));
    }
    // Read again when the link starts; read here so that a missing file stops
    // the start before anything is recorded.
    if (args.mqtt_password_file) {
      if (Result<MqttCredentials> read = read_mqtt_password_file(*args.mqtt_password_file); !read) {
        return fail(std::move(read).error());
      }
    }
  }
  return {};
}

}  // namespace auralith
