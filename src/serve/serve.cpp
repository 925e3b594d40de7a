#include "serve/serve.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "api/api_server.h"
#include "capture/alsa_diagnostics.h"
#include "capture/capture_runtime.h"
#include "capture/capture_source.h"
#include "core/access_token.h"
#include "core/run_facts.h"
#include "core/stop_flag.h"
#include "core/wall_time.h"
#include "core/text.h"
#include "core/write_all.h"
#include "dashboard/tui_terminal.h"
#include "ring/export.h"
#include "ring/recorder.h"
#include "ring/ring_file_sync.h"
#include "ring/ring_prefault.h"
#include "ring/sample_traits.h"
#include "serve/ctrlc_handler.h"
#include "serve/final_line.h"
#include "serve/final_save.h"
#include "serve/headless_io.h"
#include "serve/headless_log.h"
#include "serve/main_loop.h"
#include "serve/notifying_loop_io.h"
#include "serve/ring_file_start.h"
#include "serve/serve_options.h"
#include "serve/service_notifier.h"
#include "tui/hangup.h"

namespace auralith {
namespace {

// The ring's pages are made writable a second of audio ahead of the capture
// thread, every tenth of a second: a capture period or two, with room for a
// round that waits on the file system. (A ring file pays for it with that
// second written back once more per flush.)
constexpr std::chrono::milliseconds kPrefaultInterval{100};

// A day at most: longer waits gain nothing and would overflow the clock.
std::chrono::milliseconds ring_sync_interval(const ServeArgs& args) {
  constexpr uint64_t kMaxSeconds = 24 * 60 * 60;
  return std::chrono::seconds(std::min(args.ring_sync_seconds, kMaxSeconds));
}

// After a hang-up the Final line has nowhere to go; the ring is saved, which
// is what the line would have said, so that is no failure of the run. The
// line names the output path and the device: a terminal gets their control
// characters escaped.
Status print_line(const std::string& line) {
  std::string text = escape_for_terminal(line, STDOUT_FILENO) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    const int err = errno;
    if (err == EIO && tui::terminal_hung_up(STDOUT_FILENO)) return {};
    return fail(AppError::from_errno(err).context("failed to print the final line"));
  }
  return {};
}

// --response-memory-mib in bytes (saturating); 0 when not given.
uint64_t response_memory_bytes(const ServeArgs& args) {
  if (!args.response_memory_mib) return 0;
  const uint64_t mib = *args.response_memory_mib;
  return mib > (UINT64_MAX >> 20) ? UINT64_MAX : mib << 20;
}

void write_stderr(const std::string& text) {
  // A log line that cannot be written is not worth ending a recording for.
  (void)write_all(STDERR_FILENO, text);
}

// The loop's failure comes first; a save that failed as well is added to it.
AppError with_save_failure(AppError loop_failure, const AppError& save_failure) {
  std::string text = save_failure.message();
  for (const std::string& cause : save_failure.causes()) text += ": " + cause;
  loop_failure.add_cause("the final save failed as well: " + text);
  return loop_failure;
}

// Everything after the choice of sample type. On a failure during start-up
// the handles still alive are simply dropped: a live stream closes, while a
// silence thread and the API thread are left to run until the process ends
// (they only stop on the stop flag, which a failed start never sets). Once the
// main loop has run, every way out stops them in order and saves the ring.
template <RingSampleType S>
Status serve_as(const ServeArgs& args, CaptureSource source, UnixNanos started_at) {
  const StreamFormat format = stream_format(source);
  // A FLAC output the stream cannot fill (float samples) is refused now, not
  // after the recording.
  if (Status flac = check_flac_output(args.output, format); !flac) return flac;
  Result<RingSizing> sizing = size_ring<S>(args.ring_minutes, format.sample_rate, format.channels);
  if (!sizing) return fail(std::move(sizing).error());

  std::optional<std::string> token;
  if (args.token_file) {
    Result<std::string> loaded = load_or_create_token_file(*args.token_file);
    if (!loaded) return fail(std::move(loaded).error());
    token = std::move(loaded).value();
  }

  RunFacts facts{
      .source_label = source_label(source),
      .source_detail = source_detail(source),
      .format = format,
      .format_label = std::string(SampleTraits<S>::label),
      .ring_bytes = sizing->ring_bytes,
      .output = args.output,
      .listen = args.listen,
      .status_ms = args.status_ms,
      .started_at = started_at,
      .access_token = std::move(token),
      .response_memory_bytes = response_memory_bytes(args),
  };

  // With a ring file, what an earlier run left unsaved there is saved before
  // the file is made over for this run.
  std::shared_ptr<RingFile> ring_file;
  if (args.ring_file) {
    Result<RingFileStart> started =
        start_ring_file(*args.ring_file, args.output, {format, sizing->capacity, facts.source_label},
                        std::chrono::system_clock::now());
    if (!started) return fail(std::move(started).error());
    ring_file = std::move(started->file);
    if (started->notice) facts.notices.push_back(std::move(*started->notice));
  }

  SharedRecorderPtr<S> recorder = ring_file ? make_shared_recorder<S>(ring_file, format)
                                            : make_shared_recorder<S>(sizing->capacity, format);
  // The capture thread's pushes then find their pages ready: the first write
  // to a fresh page, and in a ring file the write after writeback, fault in
  // the kernel for milliseconds, more than a period can spare at high rates.
  RingPrefault* prefault = recorder->lock()->prefault_ahead(
      uint64_t{format.sample_rate} * format.channels, kPrefaultInterval);
  // The sync thread bounds what a power cut can cost. Each flush cleans the
  // pages just ahead of the pushes, so it pokes the prefault thread to make
  // them writable again at once. Declared after the recorder, it stops
  // before the recorder (and the prefault thread in it) goes, on every way
  // out of this function.
  std::optional<RingFileSync> ring_sync;
  if (ring_file) {
    std::function<void()> after_flush;
    if (prefault != nullptr) after_flush = [prefault] { prefault->poke(); };
    Result<RingFileSync> sync =
        RingFileSync::start(ring_file->fd(), ring_sync_interval(args), std::move(after_flush));
    if (!sync) return fail(std::move(sync).error());
    ring_sync.emplace(std::move(*sync));
  }
  SharedStopFlag stop = make_stop_flag();

  if (Status installed = install_ctrlc_handler(stop); !installed) {
    return fail(std::move(installed).error().context("failed to install Ctrl-C handler"));
  }

  // Written on the capture thread: one line per recovered overrun, when no
  // dashboard shows the state of the stream.
  OverrunCallback on_overrun;
  if (args.headless) {
    on_overrun = [rate = format.sample_rate](uint64_t frames) {
      write_stderr(format_overrun_line(frames, rate));
    };
  }
  // With --reconnect a live device may go and come back: the dashboard shows
  // it on its DETAIL line, a headless run logs it (on the capture thread).
  auto device_lost = std::make_shared<std::atomic<bool>>(false);
  Reconnect reconnect;
  reconnect.enabled = args.reconnect;
  if (args.reconnect) {
    reconnect.on_change = [device_lost, headless = args.headless, label = facts.source_label,
                           rate = format.sample_rate](bool lost, uint64_t silent_frames) {
      device_lost->store(lost);
      if (!headless) return;
      write_stderr(lost ? format_device_lost_line(label)
                        : format_device_back_line(label, silent_frames, rate));
    };
  }
  Result<CaptureRuntime> capture = start_capture_runtime<S>(
      std::move(source), recorder, stop, std::move(on_overrun), std::move(reconnect));
  if (!capture) return fail(std::move(capture).error());

  // A live stream that ends by itself is logged where a headless run logs.
  ApiLog api_log;
  if (args.headless) api_log = [](const std::string& line) { write_stderr(line + "\n"); };
  Result<ApiThread> api = spawn_api_thread<S>(recorder, stop, facts, std::move(api_log));
  if (!api) return fail(std::move(api).error());

  std::unique_ptr<LoopIo> io;
  if (args.headless) {
    io = std::make_unique<HeadlessLoopIo>();
    for (const std::string& notice : facts.notices) write_stderr(notice + "\n");
    write_stderr(format_start_line(facts, args.ring_minutes, args.ring_file));
  } else {
    Result<TuiTerminal> terminal = TuiTerminal::enter();
    if (!terminal) return fail(std::move(terminal).error());
    io = terminal_loop_io(std::move(*terminal));
  }

  LoopConfig config{
      .facts = facts,
      .run_seconds = args.run_seconds,
      .status_ms = args.status_ms,
      .device_lost = device_lost,
  };
  // Borrows the holder rather than sharing it, so that after the capture and
  // the API thread have let go, serve holds the last reference and the ring is
  // taken out without a copy.
  CounterSource counters = [&recorder]() -> Result<RingCounters> {
    auto guard = recorder->lock();
    if (guard.poisoned()) return fail(AppError("recorder mutex was poisoned"));
    return guard->counters();
  };
  ServiceNotifier notifier;
  notifier.ready();
  NotifyingLoopIo notifying(*io, notifier);
  Status looped = run_tui_loop(notifying, counters, *stop, config);
  io.reset();  // the terminal, if any, is restored by now; let it go

  // From here on every way out saves the ring first: after a failed loop as
  // well, whose failure is reported after the Final line.
  notifier.stopping();
  // The silence thread and the API thread end only once they see the flag.
  stop->store(true);
  capture->stop();
  api->join();
  if (ring_sync) ring_sync->stop();

  Result<Recorder<S>> ring = unwrap_recorder<S>(std::move(recorder));
  if (!ring) return looped.ok() ? fail(std::move(ring).error()) : looped;
  SaveOutcome saved = save_ring<S>(*ring, facts.output, facts.format,
                                   rescue_places_from_environment(),
                                   std::chrono::system_clock::now());
  // Only once the audio is in a file is the ring file marked saved: until
  // then a crash leaves it to the next start or `auralith recover`.
  Status marked;
  if (ring_file && saved.saved_to) marked = ring_file->mark_saved();
  Status printed;
  if (saved.saved_to) {
    RunFacts where = facts;
    where.output = *saved.saved_to;
    printed = print_line(format_final_line(where, ring->counters()));
  }
  if (!looped.ok()) {
    if (saved.status.ok()) return looped;
    return fail(with_save_failure(std::move(looped).error(), saved.status.error()));
  }
  if (!saved.status.ok()) return std::move(saved.status);
  if (!marked.ok()) return marked;
  return printed;
}

}  // namespace

Status serve(ServeArgs args) {
  const UnixNanos started_at = realtime_now();
  if (Status checked = check_serve_options(args); !checked) return checked;
  // Before anything is recorded: a save that cannot succeed would otherwise
  // show up only at the end, with the whole recording at stake.
  if (Status writable = check_wav_output(args.output); !writable) return writable;

  silence_alsa_diagnostics();
  Result<CaptureSource> chosen =
      args.device ? select_named_capture_source(*args.device)
                  : Result<CaptureSource>(
                        select_capture_source(args.fallback_sample_rate, args.fallback_channels));
  if (!chosen) return fail(std::move(chosen).error());
  CaptureSource source = std::move(*chosen);
  const SampleFormat sample_format = stream_format(source).sample_format;
  return with_ring_sample_type(
      sample_format,
      [&]<RingSampleType S>() { return serve_as<S>(args, std::move(source), started_at); },
      [&]() -> Status {
        return fail(AppError(
            fmt::format("unsupported sample format: {}", sample_format_name(sample_format))));
      });
}

}  // namespace auralith
