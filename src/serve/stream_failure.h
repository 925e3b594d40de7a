#pragma once
// StreamFailure: why the capture stream failed, when it did. The capture
// thread sets it once, as the run ends for it; the dashboard shows it from
// then on and the run prints it above the Final line, so the reason stays on
// the terminal after the dashboard's screen is gone (the stream error line on
// standard error is drawn over by the next frame).

#include <optional>
#include <string>

#include "core/mutex.h"

namespace auralith {

class StreamFailure {
 public:
  // Keeps the first reason given.
  void set(std::string reason) {
    MutexLock lock(mutex_);
    if (!reason_) reason_ = std::move(reason);
  }
  std::optional<std::string> reason() const {
    MutexLock lock(mutex_);
    return reason_;
  }

 private:
  mutable Mutex mutex_;
  std::optional<std::string> reason_ GUARDED_BY(mutex_);
};

// The line that names it: "stream error: {reason}", as the capture thread
// writes it on standard error.
inline std::string stream_failure_line(const std::string& reason) {
  return "stream error: " + reason;
}

}  // namespace auralith
