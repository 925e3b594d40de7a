#pragma once
// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable in
// types the thread-safety analysis knows (see thread_annotations.h); the
// standard library's own carry no annotations here. Every lock of the
// program is a Mutex, so a field marked GUARDED_BY(mutex_) is checked at
// every use.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.h"

namespace auralith {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable over a Mutex the caller holds: the waits release it
// while they block and hold it again when they return, so to the analysis
// the lock is held throughout.
class CondVar {
 public:
  void notify_all() { cv_.notify_all(); }
  void notify_one() { cv_.notify_one(); }

  template <class Pred>
  void wait(Mutex& mutex, Pred pred) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait(lock, pred);
    lock.release();  // still held: the caller's hold goes on
  }

  // Returns pred() as of the return: false when the time ran out first.
  template <class Rep, class Period, class Pred>
  bool wait_for(Mutex& mutex, std::chrono::duration<Rep, Period> timeout, Pred pred)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool met = cv_.wait_for(lock, timeout, pred);
    lock.release();
    return met;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace auralith
