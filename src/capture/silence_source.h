#pragma once
// The silence source: a "silence-capture" thread that appends silent chunks to
// the ring at the pace of the fallback stream until the stop flag is set.

#include <chrono>
#include <cstdint>

#include "core/result.h"
#include "core/stop_flag.h"
#include "core/stream_format.h"
#include "core/worker.h"
#include "ring/recorder.h"

namespace auralith {

struct SilenceChunking {
  uint64_t frames_per_chunk = 1;   // sample_rate / 20, at least 1
  uint64_t samples_per_chunk = 1;  // frames_per_chunk * channels
  std::chrono::nanoseconds pause{0};
};

SilenceChunking silence_chunking(const StreamFormat& format);

// The thread also ends when its worker is asked to stop, which sets `stop`.
// Fails with "failed to spawn silence capture thread" when no thread can be made.
template <RingSampleType S>
Result<Worker> spawn_silence_thread(const StreamFormat& format, SharedRecorderPtr<S> recorder,
                                    SharedStopFlag stop);

}  // namespace auralith
