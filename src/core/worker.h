#pragma once
// Worker: the one owner shape of every thread the program starts. A worker
// is named (what `ps -L` and `top -H` show), started with its body and the
// way to ask that body to end, asked to stop, and joined when its owner lets
// go of it: no thread outlives its owner and none is detached. The body
// decides how it waits (a condition variable, a poll on an eventfd, a signal
// wait); `ask_stop` is its counterpart, the one call that ends that wait.

#include <functional>
#include <string>
#include <thread>

#include "core/result.h"

namespace auralith {

class Worker {
 public:
  // A worker with no thread: stop() and join() do nothing.
  Worker() = default;

  // Runs `body` on a new thread named `name` (at most 15 bytes, the kernel's
  // limit). `ask_stop` runs on the owner's thread, at most once, when the
  // owner asks the body to end; it must not wait for the thread. Fails with
  // "failed to start the {name} thread" when no thread can be made.
  static Result<Worker> start(std::string name, std::function<void()> body,
                              std::function<void()> ask_stop);

  ~Worker();  // stop()
  Worker(Worker&& other) noexcept;
  // Stops the thread this worker held before taking over `other`'s.
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Asks the body to end and returns at once; again, it does nothing.
  void request_stop();
  // Waits for the body to end, asking nothing: for a body that ends on a
  // flag its owner has already set, or on its own.
  void join();
  // request_stop() then join(); returns once the thread has ended.
  void stop();

  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::function<void()> ask_stop_;
  std::thread thread_;
};

}  // namespace auralith
