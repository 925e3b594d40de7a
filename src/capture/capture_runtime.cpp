/*
 * Turns a chosen source into a running capture thread that fills the recorder. Silence runs in a
 * plain worker, while a live device runs in an InputStream whose callbacks share ownership of the
 * recorder and the stop flag. Each captured block is pushed on the capture thread under the
 * recorder's lock. A stream error is written out, told to the caller and only then raises the stop
 * flag.
 */
#include "capture/capture_runtime.h"

#include <unistd.h>

#include <fmt/format.h>

#include "capture/input_stream.h"
#include "capture/silence_source.h"
#include "core/journal_line.h"
#include "core/write_all.h"

namespace auralith {

CaptureRuntime::CaptureRuntime(std::unique_ptr<InputStream> live) : live_(std::move(live)) {}
CaptureRuntime::CaptureRuntime(Worker silence) : silence_(std::move(silence)) {}
CaptureRuntime::CaptureRuntime(CaptureRuntime&&) noexcept = default;

// The capture held here is stopped before the new one takes its place. Without the self check,
// assigning a runtime to itself would end its own capture.
CaptureRuntime& CaptureRuntime::operator=(CaptureRuntime&& other) noexcept {
  if (this != &other) {
    stop();
    live_ = std::move(other.live_);
    silence_ = std::move(other.silence_);
  }
  return *this;
}

CaptureRuntime::~CaptureRuntime() { stop(); }

void CaptureRuntime::stop() {
  // Destroying the stream joins its thread and releases the callbacks, and
  // with them their references to the recorder.
  live_.reset();
  silence_.stop();
}

namespace {

void write_stderr(const std::string& line) {
  (void)write_all(STDERR_FILENO, line);  // a failed report has nowhere else to go
}

}  // namespace

template <RingSampleType S>
Result<CaptureRuntime> start_capture_runtime(CaptureSource source, SharedRecorderPtr<S> recorder,
                                             SharedStopFlag stop, OverrunCallback on_overrun,
                                             Reconnect reconnect, CaptureClock& clock,
                                             GapCallback on_gap, StreamErrorCallback on_error) {
  if (auto* silence = std::get_if<SilenceSource>(&source)) {
    Result<Worker> t =
        spawn_silence_thread<S>(silence->format, std::move(recorder), std::move(stop));
    if (!t.ok()) return fail(std::move(t).error());
    return CaptureRuntime(std::move(*t));
  }

  LiveSource& live = std::get<LiveSource>(source);
  // Whether the last block pushed filled a gap, and for which cause: a gap
  // is told once the block after it shows it has ended. Only the capture
  // thread runs this callback, so the state needs no lock.
  DataCallback on_data = [recorder, on_gap = std::move(on_gap),
                          filling = std::optional<GapCause>()](const CapturedBlock& block) mutable {
    // Filled under the lock but told after it is released, so a slow `on_gap` does not hold up
    // others who need the recorder.
    std::optional<Gap> ended;
    {
      auto guard = recorder->lock();
      // The block is dropped, and `filling` keeps its value.
      if (guard.poisoned()) return;
      const GapRecord& gaps = guard.timeline().gaps();
      // Checked before the push, while the record's last entry is still the gap that ended; a
      // block with another cause could add its own. With blocks marked Overrun, Overrun, none, the
      // third tells the gap once.
      if (on_gap && filling && block.timing.gap != filling && !gaps.held().empty()) {
        ended = gaps.held().back();
      }
      guard.push_block(std::span<const S>(static_cast<const S*>(block.data), block.samples),
                       block.timing);
      filling = block.timing.gap;
    }
    if (ended) on_gap(*ended);
  };
  ErrorCallback on_stream_error = [stop, told = std::move(on_error)](const AppError& error) {
    write_stderr(
        for_stderr(fmt::format("stream error: {}\n", error.message()), LogPriority::kError));
    if (told) told(error);
    stop->store(true);
  };
  // A source without a device becomes an error here, so it gets the same context as a failed
  // build.
  Result<std::unique_ptr<InputStream>> stream =
      live.device ? InputStream::build(*live.device, live.format, std::move(on_data),
                                       std::move(on_stream_error), std::move(on_overrun),
                                       std::move(reconnect), clock)
                  : Result<std::unique_ptr<InputStream>>(AppError("no device"));
  if (!stream.ok())
    return fail(std::move(stream).error().context(
        fmt::format("failed to build input stream for {}", live.device_name)));
  Status played = (*stream)->play();
  if (!played.ok()) {
    // Destroys the stream before returning, and with it the callbacks' references to the recorder.
    stream->reset();
    return fail(std::move(played).error().context(
        fmt::format("failed to start input stream for {}", live.device_name)));
  }
  return CaptureRuntime(std::move(*stream));
}

#define AURALITH_INSTANTIATE(S)                                                        \
  template Result<CaptureRuntime> start_capture_runtime<S>(                            \
      CaptureSource, SharedRecorderPtr<S>, SharedStopFlag, OverrunCallback, Reconnect, \
      CaptureClock&, GapCallback, StreamErrorCallback);
// The template body is visible only here, so each ring sample type needs its instance from this
// list. The signature must match the extern declarations in the header.
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
