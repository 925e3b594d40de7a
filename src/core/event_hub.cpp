#include "core/event_hub.h"

#include <utility>

namespace auralith {

void EventHub::subscribe(Subscriber subscriber) {
  MutexLock lock(mutex_);
  auto next = std::make_shared<List>(*subscribers_);
  next->push_back(std::move(subscriber));
  subscribers_ = std::move(next);
}

void EventHub::publish(const ServiceEvent& event) const {
  std::shared_ptr<const List> list;
  {
    MutexLock lock(mutex_);
    list = subscribers_;
  }
  // The list a publisher took stays whole however subscribers change meanwhile.
  for (const Subscriber& s : *list) s(event);
}

bool EventHub::has_subscribers() const {
  MutexLock lock(mutex_);
  return !subscribers_->empty();
}

}  // namespace auralith
