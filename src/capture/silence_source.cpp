#include "capture/silence_source.h"

#include <thread>
#include <vector>

#include "core/wall_time.h"

namespace auralith {

SilenceChunking silence_chunking(const StreamFormat& format) {
  const uint32_t sample_rate = format.sample_rate;
  SilenceChunking c;
  c.frames_per_chunk = sample_rate / 20;
  if (c.frames_per_chunk < 2) c.frames_per_chunk = 1;
  c.samples_per_chunk = c.frames_per_chunk * format.channels;
  // A zero rate never reaches here from serve (the option check refuses it);
  // treat it as one frame per second rather than dividing by zero.
  double seconds = static_cast<double>(c.frames_per_chunk) /
                   static_cast<double>(sample_rate == 0 ? 1 : sample_rate);
  c.pause =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  return c;
}

namespace {

template <RingSampleType S>
void run_silence(SilenceChunking chunking, SharedRecorderPtr<S> recorder, SharedStopFlag stop) {
  const std::vector<S> chunk(chunking.samples_per_chunk, SampleTraits<S>::silence);
  if (stop->load()) return;
  for (;;) {
    auto pass_start = std::chrono::steady_clock::now();
    // Each chunk stands for the pause that ends as it is pushed, the way a
    // device's block holds audio already past; passes that run late show
    // up in the clock as they happen.
    BlockTiming timing;
    timing.time = realtime_now() - chunking.pause.count();
    {
      auto guard = recorder->lock();
      if (!guard.poisoned()) guard.push_block(std::span<const S>(chunk), timing);
    }
    auto spent = std::chrono::steady_clock::now() - pass_start;
    if (spent < chunking.pause) std::this_thread::sleep_for(chunking.pause - spent);
    if (stop->load()) return;
  }
}

}  // namespace

template <RingSampleType S>
Result<Worker> spawn_silence_thread(const StreamFormat& format, SharedRecorderPtr<S> recorder,
                                    SharedStopFlag stop) {
  SilenceChunking chunking = silence_chunking(format);
  // The thread sees the flag within a chunk's pause.
  auto ask_stop = [stop] { stop->store(true); };
  Result<Worker> worker = Worker::start(
      "silence-capture",
      [chunking, recorder = std::move(recorder), stop = std::move(stop)] {
        run_silence<S>(chunking, recorder, stop);
      },
      std::move(ask_stop));
  if (!worker)
    return fail(std::move(worker).error().context("failed to spawn silence capture thread"));
  return worker;
}

#define AURALITH_INSTANTIATE(S)                                                              \
  template Result<Worker> spawn_silence_thread<S>(const StreamFormat&, SharedRecorderPtr<S>, \
                                                  SharedStopFlag);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
