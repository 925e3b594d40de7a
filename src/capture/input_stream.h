#pragma once
// InputStream: a capture stream on one ALSA PCM with a thread of its own that
// hands every block it reads to a data callback and reports failures to an
// error callback. Built stopped; play() starts it; close() (or destruction)
// returns only once the thread has ended.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "capture/audio_device.h"
#include "core/result.h"

namespace auralith {

// Interleaved samples of the stream's format; `samples` counts all channels.
using DataCallback = std::function<void(const void* data, size_t samples)>;
// Called at most once per stream: after it the stream delivers nothing more.
using ErrorCallback = std::function<void(const AppError& error)>;
// Called after each overrun or suspension the stream recovered from, with the
// number of frames of silence that stand in for the audio lost meanwhile.
using OverrunCallback = std::function<void(uint64_t silent_frames)>;

struct PcmState;

class InputStream {
 public:
  static Result<std::unique_ptr<InputStream>> build(const AudioDevice& device,
                                                    const StreamFormat& config,
                                                    DataCallback on_data,
                                                    ErrorCallback on_error,
                                                    OverrunCallback on_overrun = {});
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  Status play();
  void close();

  // Period size in frames chosen with the device (the size of one delivered block).
  uint64_t period_frames() const;

 private:
  InputStream(std::unique_ptr<PcmState> pcm, DataCallback on_data, ErrorCallback on_error,
              OverrunCallback on_overrun);
  void run();

  std::unique_ptr<PcmState> pcm_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  OverrunCallback on_overrun_;
  std::thread thread_;
};

}  // namespace auralith
