#pragma once
// InputStream: a capture stream on one ALSA PCM with a thread of its own that
// hands every block it reads, timed from the device's status timestamps, to
// a data callback and reports failures to an error callback. Built stopped; play() starts it;
// close() (or destruction) returns only once the thread has ended. Optionally it rides out the
// device going away (Reconnect). Time, where it decides what goes into the ring, comes from its
// CaptureClock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/audio_device.h"
#include "capture/capture_clock.h"
#include "core/result.h"
#include "core/worker.h"
#include "timeline/ring_timeline.h"

namespace auralith {

// One block for the ring: interleaved samples of the stream's format
// (`samples` counts all channels), with what the stream knows of its timing:
// the wall-clock time of its first frame for audio read from the device, the
// cause for silence standing in for audio the device lost.
struct CapturedBlock {
  const void* data = nullptr;
  size_t samples = 0;
  BlockTiming timing;
};
using DataCallback = std::function<void(const CapturedBlock& block)>;
// Called at most once per stream: after it the stream delivers nothing more.
using ErrorCallback = std::function<void(const AppError& error)>;
// Called after each overrun or suspension the stream recovered from, with the
// number of frames of silence that stand in for the audio lost meanwhile.
using OverrunCallback = std::function<void(uint64_t silent_frames)>;

// What to do when the device goes away while capturing. Not enabled: a
// stream error ends the stream. Enabled: silence goes into the ring in real
// time and the device is reopened every second in the stream's own
// configuration; capture resumes when it is back. `on_change` hears (true, 0)
// when the device is lost and (false, frames of silence written meanwhile)
// when it is back, on the capture thread.
struct Reconnect {
  bool enabled = false;
  std::function<void(bool lost, uint64_t silent_frames)> on_change;
  std::string pcm_name;  // filled in by build
};

struct PcmState;

class InputStream {
 public:
  static Result<std::unique_ptr<InputStream>> build(const AudioDevice& device,
                                                    const StreamFormat& config,
                                                    DataCallback on_data, ErrorCallback on_error,
                                                    OverrunCallback on_overrun = {},
                                                    Reconnect reconnect = {},
                                                    CaptureClock& clock = steady_capture_clock());
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  Status play();
  void close();

 private:
  InputStream(std::unique_ptr<PcmState> pcm, int wake_fd, DataCallback on_data,
              ErrorCallback on_error, OverrunCallback on_overrun, Reconnect reconnect,
              CaptureClock& clock);
  void run();

  CaptureClock* clock_;
  std::unique_ptr<PcmState> pcm_;
  int wake_fd_ = -1;  // written by close() to end the thread's poll
  DataCallback on_data_;
  ErrorCallback on_error_;
  OverrunCallback on_overrun_;
  Reconnect reconnect_;
  Worker thread_;  // "audio-capture", asked to stop through wake_fd_
};

}  // namespace auralith
