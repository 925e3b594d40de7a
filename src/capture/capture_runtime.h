#pragma once
// CaptureRuntime: the running capture of a serve run, either a live input
// stream feeding the ring from its "audio-capture" thread or the
// "silence-capture" thread. serve keeps it until shutdown and ends it with
// stop(); dropping it stops it as well.

#include <functional>
#include <memory>
#include <optional>

#include "capture/capture_clock.h"
#include "capture/capture_source.h"
#include "capture/input_stream.h"
#include "core/result.h"
#include "core/stop_flag.h"
#include "core/worker.h"
#include "ring/recorder.h"
#include "timeline/gap_record.h"

namespace auralith {

class InputStream;

using GapCallback = std::function<void(const Gap& gap)>;
// Hears a live stream's error (on the capture thread), before `stop` is set.
using StreamErrorCallback = std::function<void(const AppError& error)>;

class CaptureRuntime {
 public:
  explicit CaptureRuntime(std::unique_ptr<InputStream> live);
  explicit CaptureRuntime(Worker silence);
  ~CaptureRuntime();  // stop()
  CaptureRuntime(CaptureRuntime&&) noexcept;
  CaptureRuntime& operator=(CaptureRuntime&&) noexcept;

  // Live: closes the stream; silence: sets the stop flag the thread watches.
  // Returns once the thread has ended, no callback runs any more and the
  // references to the recorder are released. Calling it again does nothing.
  void stop();

 private:
  std::unique_ptr<InputStream> live_;
  Worker silence_;
};

// Starts capture from `source` into `recorder`. A live stream error writes
// "stream error: {}" on standard error and sets `stop`; each recovered
// overrun of a live stream is told to `on_overrun` (on the capture thread).
// With `reconnect` enabled a live stream rides out its device going away.
// A live stream keeps time by `clock`, which must outlive the runtime.
// `on_gap` hears of each stretch of silence a live stream wrote for lost
// audio once it is complete (the first block after it is audio, or silence
// for another cause), as the ring's gap record holds it, on the capture
// thread and outside the ring's lock: it must only hand the gap on.
// `on_error` hears a live stream's error too, on the capture thread, before
// `stop` is set.
// Fails with "failed to build input stream for {}", "failed to start input
// stream for {}" or "failed to spawn silence capture thread".
template <RingSampleType S>
Result<CaptureRuntime> start_capture_runtime(CaptureSource source, SharedRecorderPtr<S> recorder,
                                             SharedStopFlag stop, OverrunCallback on_overrun = {},
                                             Reconnect reconnect = {},
                                             CaptureClock& clock = steady_capture_clock(),
                                             GapCallback on_gap = {},
                                             StreamErrorCallback on_error = {});

#define AURALITH_DECLARE_CAPTURE_(S)                                                   \
  extern template Result<CaptureRuntime> start_capture_runtime<S>(                     \
      CaptureSource, SharedRecorderPtr<S>, SharedStopFlag, OverrunCallback, Reconnect, \
      CaptureClock&, GapCallback, StreamErrorCallback);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_CAPTURE_)
#undef AURALITH_DECLARE_CAPTURE_

}  // namespace auralith
