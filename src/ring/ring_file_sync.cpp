#include "ring/ring_file_sync.h"

#include <cerrno>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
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
  sync.thread_ = std::thread(run, std::ref(*sync.state_), sync.fd_, interval);
  pthread_setname_np(sync.thread_.native_handle(), "ring-sync");
  return sync;
}

void RingFileSync::run(State& state, int fd, std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> lock(state.mutex);
  while (!state.wake.wait_for(lock, interval, [&] { return state.stopping; })) {
    // The flush can take long on a slow disk: nobody needs the lock meanwhile.
    lock.unlock();
    const bool ok = ::fdatasync(fd) == 0;
    if (state.after_flush) state.after_flush();
    lock.lock();
    ++(ok ? state.flushes : state.failures);
  }
}

RingFileSync::RingFileSync(RingFileSync&& other) noexcept
    : state_(std::move(other.state_)),
      thread_(std::move(other.thread_)),
      fd_(std::exchange(other.fd_, -1)) {}

RingFileSync::~RingFileSync() { stop(); }

void RingFileSync::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stopping = true;
    }
    state_->wake.notify_all();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint64_t RingFileSync::flushes() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->flushes;
}

uint64_t RingFileSync::failures() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->failures;
}

}  // namespace auralith
