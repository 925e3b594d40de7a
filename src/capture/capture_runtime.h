#pragma once
// CaptureRuntime: the running capture of a serve run, either a live input
// stream feeding the ring from its capture thread or the "silence-capture"
// thread. serve keeps it until shutdown and ends it with stop().

#include <functional>
#include <memory>
#include <thread>
#include <variant>

#include "capture/capture_source.h"
#include "capture/input_stream.h"
#include "core/result.h"
#include "core/stop_flag.h"
#include "ring/recorder.h"

namespace auralith {

class InputStream;

class CaptureRuntime {
 public:
  explicit CaptureRuntime(std::unique_ptr<InputStream> live);
  explicit CaptureRuntime(std::thread silence);
  ~CaptureRuntime();
  CaptureRuntime(CaptureRuntime&&) noexcept;
  CaptureRuntime& operator=(CaptureRuntime&&) noexcept;

  // Live: closes the stream; returns once its thread has ended and no
  // callback runs any more. Silence: joins the thread, so the caller must have
  // set the stop flag first. Calling it again does nothing.
  void stop();

 private:
  // What destruction does: closes a live stream, lets a silence thread go.
  void release();

  std::variant<std::monostate, std::unique_ptr<InputStream>, std::thread> state_;
};

// Starts capture from `source` into `recorder`. A live stream error writes
// "stream error: {}" on standard error and sets `stop`; each recovered
// overrun of a live stream is told to `on_overrun` (on the capture thread).
// With `reconnect` enabled a live stream rides out its device going away.
// Fails with "failed to build input stream for {}", "failed to start input
// stream for {}" or "failed to spawn silence capture thread".
template <RingSampleType S>
Result<CaptureRuntime> start_capture_runtime(CaptureSource source, SharedRecorderPtr<S> recorder,
                                             SharedStopFlag stop, OverrunCallback on_overrun = {},
                                             Reconnect reconnect = {});

#define AURALITH_DECLARE_CAPTURE_(S)                                                        \
  extern template Result<CaptureRuntime> start_capture_runtime<S>(                         \
      CaptureSource, SharedRecorderPtr<S>, SharedStopFlag, OverrunCallback, Reconnect);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_CAPTURE_)
#undef AURALITH_DECLARE_CAPTURE_

}  // namespace auralith
