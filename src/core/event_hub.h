#pragma once
// EventHub: the one place the service's events are published. Whoever makes
// an event (the API adding a mark, the capture thread finding a gap or losing
// its device, the clip keeper) calls publish(); whoever wants to hear of them
// (the webhooks, MQTT) subscribes. A subscriber is called on the publisher's
// thread and must not block it: each one only pushes the event into a
// bounded queue its own thread drains (see BoundedQueue), so publishing from
// the capture thread costs a short hold of that queue and no I/O.

#include <functional>
#include <memory>
#include <vector>

#include "core/mutex.h"
#include "core/service_event.h"

namespace auralith {

class EventHub {
 public:
  using Subscriber = std::function<void(const ServiceEvent&)>;

  // Adds a subscriber; events published from then on reach it.
  void subscribe(Subscriber subscriber);
  // Hands `event` to every subscriber, in the order they subscribed.
  void publish(const ServiceEvent& event) const;
  bool has_subscribers() const;

 private:
  // Copied on subscribe and read whole on publish, so a publisher holds the
  // lock only long enough to take a reference, never while subscribers run.
  using List = std::vector<Subscriber>;
  mutable Mutex mutex_;
  std::shared_ptr<const List> subscribers_ GUARDED_BY(mutex_) = std::make_shared<const List>();
};

using SharedEventHub = std::shared_ptr<EventHub>;

// Publishes `event` when there is a hub; does nothing without one.
inline void publish_event(const EventHub* hub, const ServiceEvent& event) {
  if (hub != nullptr) hub->publish(event);
}

}  // namespace auralith
