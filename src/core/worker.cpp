/*
 * Ties a thread to an owning object that asks it to end and then joins it. Destruction and move
 * assignment both go through stop(), so a held thread is finished before its handle goes away.
 */
#include "core/worker.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace auralith {

Result<Worker> Worker::start(std::string name, std::function<void()> body,
                             std::function<void()> ask_stop) {
  Worker worker;
  worker.name_ = std::move(name);
  worker.ask_stop_ = std::move(ask_stop);
  try {
    // Named from inside, before the body runs, so the name is never missing
    // from what the thread does.
    worker.thread_ = std::thread([name = worker.name_, body = std::move(body)] {
      // Linux rejects a longer name outright instead of shortening it, hence the cut to 15 bytes.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return fail(AppError::from_errno(e.code().value())
                    .context(fmt::format("failed to start the {} thread", worker.name_)));
  }
  return worker;
}

Worker::~Worker() { stop(); }

Worker::Worker(Worker&& other) noexcept
    : name_(std::move(other.name_)),
      ask_stop_(std::move(other.ask_stop_)),
      thread_(std::move(other.thread_)) {}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would call std::terminate, so the old thread must be
    // joined first.
    stop();
    name_ = std::move(other.name_);
    ask_stop_ = std::move(other.ask_stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Worker::request_stop() {
  if (!thread_.joinable()) return;
  // The callback is taken out before it is called, so a later request finds it empty and does
  // nothing.
  if (std::function<void()> ask = std::exchange(ask_stop_, nullptr)) ask();
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::stop() {
  request_stop();
  join();
}

}  // namespace auralith
