#pragma once
// WebhookSender: delivers the service's events to one webhook, a JSON POST
// each (event_document.h), from a bounded queue on a thread of its own, so
// that a slow or dead endpoint costs the rest of the service nothing: the
// publisher only pushes into the queue; a full queue drops its oldest event
// and counts it. Each POST has a connect and a total timeout and is tried
// again with growing delays; an event that fails every try is dropped and
// counted as well. An outage is logged once, when it starts, and once more
// when the endpoint answers again. The POST carries no credentials of the
// service: its access token is for its own API alone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/bounded_queue.h"
#include "core/event_hub.h"
#include "core/result.h"
#include "core/worker.h"
#include "notify/event_document.h"
#include "notify/notify_log.h"
#include "notify/webhook_url.h"

namespace auralith {

struct WebhookTiming {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{10'000};
  // The waits before the second, third… try of one event.
  std::vector<std::chrono::milliseconds> retry_delays{
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
  size_t queue_capacity = 256;
};

class WebhookSender {
 public:
  // Starts the "webhook" thread. Fails only when no thread can be made.
  static Result<std::unique_ptr<WebhookSender>> start(WebhookUrl url, EventOrigin origin,
                                                      NotifyLog log, WebhookTiming timing = {});
  ~WebhookSender();  // stop()
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  // Queues `event`; never waits. Safe from any thread.
  void offer(const ServiceEvent& event);
  // What an EventHub calls: offer(), through the queue, which outlives the
  // sender if the hub does.
  EventHub::Subscriber subscriber() const;

  // Ends the thread, abandoning a POST in flight and the events queued.
  void stop();

  // Events delivered, and events lost to a full queue or to failed tries.
  uint64_t delivered() const;
  uint64_t dropped() const;

  struct State;

 private:
  WebhookSender() = default;
  std::shared_ptr<State> state_;
  Worker worker_;
};

}  // namespace auralith
