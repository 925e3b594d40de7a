#include "serve/serve.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/api_server.h"
#include "capture/alsa_diagnostics.h"
#include "capture/capture_runtime.h"
#include "capture/capture_source.h"
#include "core/run_facts.h"
#include "core/stop_flag.h"
#include "dashboard/tui_terminal.h"
#include "ring/export.h"
#include "ring/recorder.h"
#include "ring/sample_traits.h"
#include "serve/ctrlc_handler.h"
#include "serve/final_line.h"
#include "serve/main_loop.h"
#include "serve/serve_options.h"

namespace auralith {
namespace {

Status print_line(const std::string& line) {
  std::string text = line + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail(AppError::from_errno(errno).context("failed to print the final line"));
  }
  return {};
}

// Everything after the choice of sample type. On a failure the handles still
// alive are simply dropped: a live stream closes, while a silence thread and
// the API thread are left to run until the process ends (they only stop on
// the stop flag, which a failed run never sets).
template <RingSampleType S>
Status serve_as(const ServeArgs& args, CaptureSource source) {
  const StreamFormat format = stream_format(source);
  Result<RingSizing> sizing = size_ring<S>(args.ring_minutes, format.sample_rate, format.channels);
  if (!sizing) return fail(std::move(sizing).error());
  if (Status fits = check_ring_wav_size(sizing->capacity, sizeof(S), format.channels); !fits) {
    return fits;
  }

  const RunFacts facts{
      .source_label = source_label(source),
      .source_detail = source_detail(source),
      .format = format,
      .format_label = std::string(SampleTraits<S>::label),
      .ring_bytes = sizing->ring_bytes,
      .output = args.output,
      .listen = args.listen,
  };

  SharedRecorderPtr<S> recorder = make_shared_recorder<S>(sizing->capacity);
  SharedStopFlag stop = make_stop_flag();

  if (Status installed = install_ctrlc_handler(stop); !installed) {
    return fail(std::move(installed).error().context("failed to install Ctrl-C handler"));
  }

  Result<CaptureRuntime> capture = start_capture_runtime<S>(std::move(source), recorder, stop);
  if (!capture) return fail(std::move(capture).error());

  Result<ApiThread> api = spawn_api_thread<S>(recorder, stop, facts);
  if (!api) return fail(std::move(api).error());

  Result<TuiTerminal> terminal = TuiTerminal::enter();
  if (!terminal) return fail(std::move(terminal).error());

  LoopConfig config{
      .facts = facts,
      .run_seconds = args.run_seconds,
      .status_ms = args.status_ms,
  };
  // Borrows the holder rather than sharing it, so that after the capture and
  // the API thread have let go, serve holds the last reference and the ring is
  // taken out without a copy.
  CounterSource counters = [&recorder]() -> Result<RingCounters> {
    auto guard = recorder->lock();
    if (guard.poisoned()) return fail(AppError("recorder mutex was poisoned"));
    return guard->counters();
  };
  if (Status looped = run_tui_loop(std::move(*terminal), counters, *stop, config); !looped) {
    return looped;
  }

  // The silence thread and the API thread end only once they see the flag.
  stop->store(true);
  capture->stop();
  api->join();

  Result<Recorder<S>> ring = unwrap_recorder<S>(std::move(recorder));
  if (!ring) return fail(std::move(ring).error());
  if (Status saved = write_full_wav<S>(*ring, facts.output, facts.format); !saved) return saved;
  return print_line(format_final_line(facts, ring->counters()));
}

}  // namespace

Status serve(ServeArgs args) {
  if (Status checked = check_serve_options(args); !checked) return checked;

  silence_alsa_diagnostics();
  CaptureSource source = select_capture_source(args.fallback_sample_rate, args.fallback_channels);
  const SampleFormat sample_format = stream_format(source).sample_format;
  return with_ring_sample_type(
      sample_format,
      [&]<RingSampleType S>() { return serve_as<S>(args, std::move(source)); },
      [&]() -> Status {
        return fail(AppError(
            fmt::format("unsupported sample format: {}", sample_format_name(sample_format))));
      });
}

}  // namespace auralith
