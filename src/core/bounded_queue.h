#pragma once
// BoundedQueue: a first-in first-out queue of at most `capacity` items
// between threads that never makes its producer wait for its consumer. A
// push onto a full queue drops the oldest item and counts the drop, so a
// producer that must not block (the capture thread) pays for one short
// hold of the queue's lock and nothing else. The consumer waits for an
// item, for a deadline, or for close(), which ends every wait at once and
// turns later pushes away.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "core/mutex.h"

namespace auralith {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `item`, dropping the oldest when full; false once closed.
  bool push(T item) {
    {
      MutexLock lock(mutex_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        items_.pop_front();
        ++dropped_;
      }
      items_.push_back(std::move(item));
    }
    // Outside the hold: the woken consumer does not find the lock taken.
    ready_.notify_one();
    return true;
  }

  // The oldest item, waiting for one until `deadline`; nothing when the
  // time ran out or the queue is closed.
  std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (deadline > now) {
      ready_.wait_for(mutex_, deadline - now,
                      [&]() REQUIRES(mutex_) { return closed_ || !items_.empty(); });
    }
    if (closed_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits until `deadline` or close(), whichever comes first, leaving the
  // items alone; true when closed (the wait of a back-off that a stop ends).
  bool wait_closed_until(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (deadline > now) {
      ready_.wait_for(mutex_, deadline - now, [&]() REQUIRES(mutex_) { return closed_; });
    }
    return closed_;
  }

  // Ends every wait and refuses later pushes; the items held are dropped.
  void close() {
    {
      MutexLock lock(mutex_);
      closed_ = true;
      items_.clear();
    }
    ready_.notify_all();
  }

  bool closed() const {
    MutexLock lock(mutex_);
    return closed_;
  }
  // Items dropped because the queue was full, since it was made.
  uint64_t dropped() const {
    MutexLock lock(mutex_);
    return dropped_;
  }
  size_t size() const {
    MutexLock lock(mutex_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable Mutex mutex_;
  CondVar ready_;
  std::deque<T> items_ GUARDED_BY(mutex_);
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace auralith
