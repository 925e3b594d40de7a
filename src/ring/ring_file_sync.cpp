#include "ring/ring_file_sync.h"

#include <cerrno>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace auralith {

Result<RingFileSync> RingFileSync::start(int fd, std::chrono::milliseconds interval,
                                         std::function<void()> after_flush) {
  RingFileSync sync;
  sync.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (sync.fd_ < 0) {
    return fail(AppError::from_errno(errno).context("failed to start the ring file sync thread"));
  }
  sync.state_ = std::make_unique<State>();
  sync.state_->after_flush = std::move(after_flush);
  State& state = *sync.state_;
  Result<Worker> worker = Worker::start(
      "ring-sync", [&state, fd = sync.fd_, interval] { run(state, fd, interval); },
      [&state] {
        {
          MutexLock lock(state.mutex);
          state.stopping = true;
        }
        state.wake.notify_all();
      });
  if (!worker) {
    return fail(std::move(worker).error().context("failed to start the ring file sync thread"));
  }
  sync.thread_ = std::move(*worker);
  return sync;
}

void RingFileSync::run(State& state, int fd, std::chrono::milliseconds interval) {
  MutexLock lock(state.mutex);
  while (!state.wake.wait_for(state.mutex, interval,
                              [&]() REQUIRES(state.mutex) { return state.stopping; })) {
    // The flush can take long on a slow disk, and nothing it does touches
    // the guarded counters: nobody needs the lock meanwhile. The loop holds
    // it again before it reads `stopping` or counts.
    state.mutex.unlock();
    const bool ok = ::fdatasync(fd) == 0;
    if (state.after_flush) state.after_flush();
    state.mutex.lock();
    ++(ok ? state.flushes : state.failures);
  }
}

RingFileSync::RingFileSync(RingFileSync&& other) noexcept
    : state_(std::move(other.state_)),
      fd_(std::exchange(other.fd_, -1)),
      thread_(std::move(other.thread_)) {}

RingFileSync& RingFileSync::operator=(RingFileSync&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    fd_ = std::exchange(other.fd_, -1);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

RingFileSync::~RingFileSync() { stop(); }

void RingFileSync::stop() {
  thread_.stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint64_t RingFileSync::flushes() const {
  if (!state_) return 0;
  MutexLock lock(state_->mutex);
  return state_->flushes;
}

uint64_t RingFileSync::failures() const {
  if (!state_) return 0;
  MutexLock lock(state_->mutex);
  return state_->failures;
}

}  // namespace auralith
