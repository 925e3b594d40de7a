#include "serve/serve.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/api_server.h"
#include "api/api_settings.h"
#include "api/handler.h"
#include "archive/archive_tools.h"
#include "archive/archiver.h"
#include "capture/alsa_diagnostics.h"
#include "capture/capture_runtime.h"
#include "capture/capture_source.h"
#include "clips/clip_document.h"
#include "clips/clip_keeper.h"
#include "clips/clip_name.h"
#include "codec/sample_traits.h"
#include "core/access_token.h"
#include "core/decimal_seconds.h"
#include "core/event_hub.h"
#include "core/file_replacement.h"
#include "core/run_facts.h"
#include "core/stop_flag.h"
#include "core/text.h"
#include "core/time_fields.h"
#include "core/wall_time.h"
#include "core/write_all.h"
#include "dashboard/tui_terminal.h"
#include "readers/export.h"
#include "ring/recorder.h"
#include "ring/ring_marks.h"
#include "serve/ctrlc_handler.h"
#include "serve/final_line.h"
#include "serve/final_save.h"
#include "serve/headless_io.h"
#include "serve/headless_log.h"
#include "serve/main_loop.h"
#include "serve/notifiers.h"
#include "serve/notifying_loop_io.h"
#include "serve/ring_file_start.h"
#include "serve/ring_room.h"
#include "serve/ring_save_on_throw.h"
#include "serve/serve_options.h"
#include "serve/service_notifier.h"
#include "serve/stream_failure.h"
#include "tui/hangup.h"

namespace auralith {
namespace {

// How far ahead of the capture thread the ring's pages are made writable,
// and how often. In memory a round a second adds what two seconds ahead
// gained: it outlasts the next round by a second, several capture periods,
// and the thread wakes once a second. A ring file's pages can be cleaned and
// write-protected again by writeback (the flush's own, of the page the
// pushes are in; the kernel's, of any page), so there a second ahead is
// populated every tenth of a second: a capture period or two, with room for
// a round that waits on the file system.
struct PrefaultPace {
  uint64_t ahead_seconds;
  std::chrono::milliseconds interval;
};
constexpr PrefaultPace kMemoryPrefault{2, std::chrono::milliseconds(1000)};
constexpr PrefaultPace kFilePrefault{1, std::chrono::milliseconds(100)};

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

void write_stderr(LogPriority priority, const std::string& text) {
  // A log line that cannot be written is not worth ending a recording for.
  (void)write_all(STDERR_FILENO, with_priority(text, priority, stderr_is_journal()));
}

// A stop that came before anything was recorded: the notices so far, then
// the stop line, on standard error whether or not a dashboard would have
// been shown (it never was).
void say_stopped_at_start(const std::vector<std::string>& notices) {
  for (const std::string& notice : notices) write_stderr(LogPriority::kInfo, notice + "\n");
  write_stderr(LogPriority::kInfo, format_stop_line(signal_stop_reason(last_stop_signal()) +
                                                    " during start-up; nothing was recorded"));
}

// Why the loop ended, for the stop line of a headless run: a signal, the
// time limit, or, with neither, the capture device (a headless run has no
// keys), unless the loop itself failed.
struct StopReason {
  LogPriority priority;
  std::string text;
};
StopReason stop_reason(const Status& looped, const ServeArgs& args,
                       std::chrono::steady_clock::duration ran) {
  if (int sig = last_stop_signal(); sig != 0) return {LogPriority::kInfo, signal_stop_reason(sig)};
  if (!looped.ok()) return {LogPriority::kError, looped.error().message()};
  if (std::optional<std::chrono::nanoseconds> limit = run_deadline(args.run_seconds);
      limit && ran >= *limit) {
    return {LogPriority::kInfo, fmt::format("--run-seconds {} reached", *args.run_seconds)};
  }
  return {LogPriority::kError, "the capture stream failed"};
}

// The loop's failure comes first; a save that failed as well is added to it.
AppError with_save_failure(AppError loop_failure, const AppError& save_failure) {
  std::string text = save_failure.message();
  for (const std::string& cause : save_failure.causes()) text += ": " + cause;
  loop_failure.add_cause("the final save failed as well: " + text);
  return loop_failure;
}

// The clip the key k and SIGUSR1 keep: --clip-before and --clip-after
// around the newest sample, the part before clamped to what is held.
ClipRequest quick_clip(const ServeArgs& args) {
  ClipAround around;
  // Checked by the command line's grammar.
  if (auto b = parse_decimal_seconds(args.clip_before)) around.before = *b;
  if (auto a = parse_decimal_seconds(args.clip_after)) around.after = *a;
  around.clamp = true;
  return ClipRequest{around, ""};
}

// The archive's settings from the serve options.
ArchiveConfig archive_config(const ServeArgs& args) {
  constexpr auto nanos = [](uint64_t seconds) {
    return static_cast<int64_t>(std::min<uint64_t>(seconds, INT64_MAX / kNanosPerSecond)) *
           kNanosPerSecond;
  };
  ArchiveConfig config;
  config.dir = *args.archive;
  config.segment_seconds = args.archive_segment_seconds;
  if (args.archive_keep) config.retention.keep_ns = nanos(*args.archive_keep);
  config.retention.max_bytes = args.archive_max_size;
  if (args.archive_min_free) config.retention.min_free_percent = *args.archive_min_free;
  if (args.archive_keep_marked) config.retention.keep_marked_ns = nanos(*args.archive_keep_marked);
  return config;
}

// The ring file's path as the catalogue records it, whatever directory the
// next run starts in.
std::optional<std::string> absolute_ring_file(const ServeArgs& args) {
  if (!args.ring_file) return std::nullopt;
  std::error_code ec;
  return std::filesystem::absolute(*args.ring_file, ec).string();
}

// What a run is made of. It is started in steps (start_ring, then
// start_threads) and finished in one (stop_threads, then the save), and
// whatever way a run ends, even a step that fails half way, the destructor
// stops what has started, in stop_threads's order.
template <RingSampleType S>
class ServeRun {
 public:
  // `stop` is the flag the signal handler sets: installed before the run is
  // made, so a stop at any moment of the start-up is heard.
  explicit ServeRun(SharedStopFlag stop) : stop_(std::move(stop)) {}
  ServeRun(const ServeRun&) = delete;
  ServeRun& operator=(const ServeRun&) = delete;
  ~ServeRun() { stop_threads(); }

  // The ring, in memory or in a ring file, with its upkeep threads.
  Status start_ring(const ServeArgs& args, const RingSizing& sizing);
  // The clips, the webhooks and MQTT, capture, the archiver and the API,
  // each on its thread.
  Status start_threads(const ServeArgs& args, CaptureSource source);
  // The dashboard or the headless log until the run is asked to end.
  Status loop(const ServeArgs& args, ServiceNotifier& notifier);
  // The threads in the one order that is safe: capture first, so nothing is
  // pushed once the end is decided; the archiver next, which archives what
  // was pushed and lets go of the ring; the API next, which lets go of its
  // reference to the ring; then the clips, the webhooks and MQTT, once
  // nothing is left to publish events, which let go of theirs; the ring's
  // upkeep threads last, since with no pushes they have nothing left to do.
  // Calling it again does nothing.
  void stop_threads();
  // Whether the ring never received a sample.
  bool recorded_nothing() const {
    if (!recorder_) return true;
    Result<RingCounters> counters = copy_ring_counters<S>(*recorder_);
    return counters && counters->total_written == 0;
  }
  // Takes the ring back and saves it, then reports the outcome of `looped`.
  Status save(Status looped, bool headless);

  // The folder the clips go to, made ready before the ring.
  std::string clips_dir;

  RunFacts facts;
  // The access token and the response budget: the API's alone.
  ApiSettings api_settings;
  // Set when a stop came before anything was recorded (while an earlier
  // run's ring was being recovered, the recovery finished): nothing is.
  bool stopped_at_start = false;
  // Whether the loop ran: a run whose terminal could not be entered ends as
  // a failed start, with nothing saved.
  bool looped = false;
  // How long the loop ran.
  std::chrono::steady_clock::duration ran{};

 private:
  std::shared_ptr<RingFile> ring_file_;
  SharedRecorderPtr<S> recorder_;
  SharedStopFlag stop_;
  std::shared_ptr<std::atomic<bool>> device_lost_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StreamFailure> stream_failure_ = std::make_shared<StreamFailure>();
  // Where the run's events go: the webhooks and MQTT subscribe to it.
  SharedEventHub events_ = std::make_shared<EventHub>();
  Notifiers notifiers_;
  std::optional<CaptureRuntime> capture_;
  std::shared_ptr<ClipKeeper> clips_;
  // Stopped after capture, so it archives everything that was pushed.
  std::unique_ptr<Archiver<S>> archiver_;
  ApiThread api_;

  Status start_clips(const ServeArgs& args);
  Status start_notifiers(const ServeArgs& args);
  // Destroyed before the ring it saves, and after ~ServeRun has stopped the
  // threads: an exception unwinding through the run still leaves a file.
  std::optional<RingSaveOnThrow<S>> save_on_throw_;
};

template <RingSampleType S>
Status ServeRun<S>::start_ring(const ServeArgs& args, const RingSizing& sizing) {
  const StreamFormat& format = facts.format;
  for (std::string& removed :
       remove_stale_save_files(args.output, rescue_places_from_environment())) {
    facts.notices.push_back(std::move(removed));
  }
  // A clip's file is written the same way: a kill during its save leaves
  // the same kind of temporary file in the clips folder.
  for (const RemovedTemporary& gone : remove_stale_temporaries(clips_dir)) {
    facts.notices.push_back(fmt::format("removed {} ({} bytes), left by a save that did not finish",
                                        lossy_utf8(gone.path), gone.bytes));
  }
  // With a ring file, what an earlier run left unsaved there is saved before
  // the file is made over for this run.
  uint64_t next_mark_id = 1;
  if (args.ring_file) {
    const auto started_time = std::chrono::system_clock::now();
    // A killed run's ring holds what its archive lacks: archived before the
    // file is made over. A failure there costs the archive that stretch,
    // not this run its start.
    LeftRingHook left;
    if (args.archive) {
      left = [&args](const RingFile& file) -> Result<std::optional<std::string>> {
        Result<std::optional<std::string>> archived =
            archive_left_ring(*args.archive, file, args.archive_segment_seconds);
        if (archived) return archived;
        return std::optional<std::string>(
            "the archive could not take the audio left in the ring file: " +
            archived.error().message());
      };
    }
    Result<RingFileStart> started =
        start_ring_file(*args.ring_file, expand_time_fields(args.output, started_time), clips_dir,
                        {format, sizing.capacity, facts.source_label}, started_time, *stop_, left);
    if (!started) return fail(std::move(started).error());
    ring_file_ = std::move(started->file);
    if (started->notice) facts.notices.push_back(std::move(*started->notice));
    if (started->left_notice) facts.notices.push_back(std::move(*started->left_notice));
    if (started->marks_notice) facts.notices.push_back(std::move(*started->marks_notice));
    next_mark_id = started->next_mark_id;
    if (started->stopped) {
      stopped_at_start = true;
      return {};
    }
  }
  // A stop during the steps above: nothing was recorded, so nothing starts.
  if (stop_->load()) {
    stopped_at_start = true;
    return {};
  }
  recorder_ = ring_file_ ? make_shared_recorder<S>(ring_file_, format)
                         : make_shared_recorder<S>(sizing.capacity, format);
  save_on_throw_.emplace(recorder_, facts);
  if (Status ids = continue_mark_ids<S>(*recorder_, next_mark_id); !ids) return ids;
  // The capture thread's pushes then find their pages ready: the first write
  // to a fresh page, and in a ring file the write after writeback, fault in
  // the kernel for milliseconds, more than a period can spare at high rates.
  // The sync thread bounds what a power cut can cost.
  const PrefaultPace pace = ring_file_ ? kFilePrefault : kMemoryPrefault;
  return start_ring_upkeep<S>(*recorder_, pace.ahead_seconds * format.sample_rate * format.channels,
                              pace.interval, ring_sync_interval(args));
}

// The clip keeper, before the webhooks, MQTT and the API that hand it
// requests. A clip saved and a level trigger are events.
template <RingSampleType S>
Status ServeRun<S>::start_clips(const ServeArgs& args) {
  const StreamFormat& format = facts.format;
  ClipKeeperOptions clip_options{.dir = clips_dir};
  if (args.ring_file) clip_options.pending_path = pending_clips_path(*args.ring_file);
  if (args.trigger_level) {
    LevelTriggerSettings trigger{.dbfs = *args.trigger_level};
    // Checked by the command line's grammar.
    if (auto b = parse_decimal_seconds(args.trigger_before)) trigger.before = *b;
    if (auto a = parse_decimal_seconds(args.trigger_after)) trigger.after = *a;
    clip_options.trigger = trigger;
  }
  Result<std::shared_ptr<ClipKeeper>> keeper =
      start_clip_keeper<S>(recorder_, format, std::move(clip_options));
  if (!keeper) return fail(std::move(keeper).error());
  clips_ = std::move(*keeper);
  // The marks the clips in the folder hold keep their ids: this run's marks
  // take new ones, with or without a ring file that remembers them.
  uint64_t past_clip_marks = 1;
  for (const ClipInfo& clip : clips_->clips()) {
    for (const Mark& m : clip.marks) past_clip_marks = std::max(past_clip_marks, m.id + 1);
  }
  if (Status ids = continue_mark_ids<S>(*recorder_, past_clip_marks); !ids) return ids;
  if (args.headless) {
    clips_->add_saved_hook(
        [](const ClipInfo& clip) { write_stderr(LogPriority::kInfo, clip_line(clip) + "\n"); });
  }
  set_clip_signal_action([clips = clips_, request = quick_clip(args), headless = args.headless] {
    Result<ClipInfo, ClipFailure> kept = clips->keep_clip(request, ClipCause::Signal);
    if (!headless) return;
    if (kept) {
      write_stderr(LogPriority::kInfo, clip_line(*kept) + "\n");
    } else {
      write_stderr(LogPriority::kWarning, "no clip: " + kept.error().error.message() + "\n");
    }
  });

  clips_->add_saved_hook([events = events_, format](const ClipInfo& clip) {
    events->publish(clip_saved_event({.id = clip.id,
                                      .start = clip.start,
                                      .samples = clip.samples,
                                      .seconds = samples_to_seconds(clip.samples, format),
                                      .path = lossy_utf8(clip.path),
                                      .label = clip.label,
                                      .cause = std::string(clip_cause_word(clip.cause))},
                                     realtime_now()));
  });
  // A clip that failed is said whatever the run's face: it was answered,
  // and someone may be waiting for it.
  clips_->add_failed_hook([events = events_](const ClipInfo& clip) {
    write_stderr(LogPriority::kWarning, clip_line(clip) + "\n");
    events->publish(clip_failed_event({.id = clip.id,
                                       .path = lossy_utf8(clip.path),
                                       .label = clip.label,
                                       .cause = std::string(clip_cause_word(clip.cause)),
                                       .reason = clip.reason},
                                      realtime_now()));
  });
  if (args.trigger_level) {
    clips_->add_kept_hook(
        [events = events_, threshold = *args.trigger_level](const ClipInfo& clip) {
          if (clip.cause != ClipCause::Level || !clip.loud_start) return;
          events->publish(trigger_event(clip.id, *clip.loud_start, threshold, realtime_now()));
        });
  }
  return {};
}

// The MQTT link's seams reach the ring and the marks route the way the API
// does: a mark command is a POST /marks of its parameters.
template <RingSampleType S>
Status ServeRun<S>::start_notifiers(const ServeArgs& args) {
  if (args.notify_urls.empty() && !args.mqtt) return {};
  NotifyLog log;
  if (args.headless) {
    log = [](LogPriority priority, const std::string& line) {
      write_stderr(priority, line + "\n");
    };
  }
  MqttSeams seams;
  seams.state = [ring = recorder_, device_lost = device_lost_, source = facts.source_label,
                 format = facts.format]() {
    MqttState state;
    state.source = source;
    Result<RingCounters> copied = copy_ring_counters<S>(*ring);
    if (!copied) return state;
    const RingCounters& c = *copied;
    state.recording = !device_lost->load();
    state.level = c.peak_level;
    state.buffered_seconds = buffered_seconds(c, format);
    state.capacity_seconds = capacity_seconds(c, format);
    return state;
  };
  auto routes = std::make_shared<ApiContext<S>>(
      ApiContext<S>{recorder_, facts, nullptr, nullptr, events_, clips_});
  seams.mark = [routes](std::string_view query) {
    std::string target = "/marks";
    if (!query.empty()) target += "?" + std::string(query);
    ApiResponse r = handle_request<S>("POST", target, *routes);
    return RouteAnswer{r.status, r.content_type, std::string(r.body_text())};
  };
  seams.clip = [clips = clips_](std::string_view query) {
    ApiResponse r = keep_clip_answer(*clips, query, ClipCause::Mqtt);
    return RouteAnswer{r.status, r.content_type, std::string(r.body_text())};
  };
  Result<Notifiers> started = Notifiers::start(args, *events_, {host_name(), facts.source_label},
                                               std::move(seams), std::move(log));
  if (!started) return fail(std::move(started).error());
  notifiers_ = std::move(*started);
  return {};
}

template <RingSampleType S>
Status ServeRun<S>::start_threads(const ServeArgs& args, CaptureSource source) {
  const StreamFormat& format = facts.format;
  if (Status kept = start_clips(args); !kept) return kept;
  // Before capture, so that its first events have somewhere to go.
  if (Status notify = start_notifiers(args); !notify) return notify;
  // Written on the capture thread: one line per recovered overrun, when no
  // dashboard shows the state of the stream.
  OverrunCallback on_overrun;
  if (args.headless) {
    on_overrun = [rate = format.sample_rate](uint64_t frames) {
      write_stderr(LogPriority::kWarning, format_overrun_line(frames, rate));
    };
  }
  // With --reconnect a live device may go and come back: the dashboard shows
  // it on its DETAIL line, a headless run logs it (on the capture thread).
  Reconnect reconnect;
  reconnect.enabled = args.reconnect;
  if (args.reconnect) {
    reconnect.on_change = [device_lost = device_lost_, headless = args.headless,
                           label = facts.source_label, rate = format.sample_rate,
                           events = events_](bool lost, uint64_t silent_frames) {
      device_lost->store(lost);
      const UnixNanos now = realtime_now();
      events->publish(lost ? device_lost_event(label, now)
                           : device_back_event(label, frames_to_seconds(silent_frames, rate), now));
      if (!headless) return;
      if (lost) {
        write_stderr(LogPriority::kWarning, format_device_lost_line(label));
      } else {
        write_stderr(LogPriority::kInfo, format_device_back_line(label, silent_frames, rate));
      }
    };
  }
  // A gap is told once it has ended, on the capture thread: it only queues.
  GapCallback on_gap = [events = events_, format](const Gap& gap) {
    events->publish(gap_event(gap.position, gap.samples, samples_to_seconds(gap.samples, format),
                              std::string(gap_cause_label(gap.cause)), gap.time));
  };
  StreamErrorCallback on_error = [failure = stream_failure_](const AppError& error) {
    failure->set(error.message());
  };
  Result<CaptureRuntime> capture = start_capture_runtime<S>(
      std::move(source), recorder_, stop_, std::move(on_overrun), std::move(reconnect),
      steady_capture_clock(), std::move(on_gap), std::move(on_error));
  if (!capture) return fail(std::move(capture).error());
  capture_.emplace(std::move(*capture));

  if (args.archive) {
    ArchiveLog archive_log;
    if (args.headless) {
      archive_log = [](LogPriority priority, const std::string& line) {
        write_stderr(priority, line + "\n");
      };
    }
    // The stats are the ones facts.archive shows.
    auto stats = std::const_pointer_cast<ArchiveStats>(facts.archive);
    ArchiveConfig config = archive_config(args);
    // A clip pins the archived stretch it keeps, as a mark pins its segment.
    config.pins.push_back([clips = clips_, format]() {
      std::vector<PinnedSpan> spans;
      for (const ClipInfo& clip : clips->clips()) {
        if (!clip.start_time) continue;
        const double seconds = samples_to_seconds(clip.samples, format);
        spans.push_back(
            {*clip.start_time, *clip.start_time + static_cast<int64_t>(seconds * kNanosPerSecond)});
      }
      return spans;
    });
    Result<std::unique_ptr<Archiver<S>>> archiver =
        Archiver<S>::start(recorder_, std::move(config),
                           {format, facts.source_label, absolute_ring_file(args), facts.started_at},
                           std::move(stats), std::move(archive_log));
    if (!archiver) return fail(std::move(archiver).error());
    archiver_ = std::move(*archiver);
  }

  // A live stream that ends by itself is logged where a headless run logs.
  ApiLog api_log;
  if (args.headless) {
    api_log = [](const std::string& line) { write_stderr(LogPriority::kWarning, line + "\n"); };
  }
  Result<ApiThread> api = spawn_api_thread<S>(recorder_, stop_, facts, api_settings,
                                              std::move(api_log), events_, clips_);
  if (!api) return fail(std::move(api).error());
  api_ = std::move(*api);
  return {};
}

template <RingSampleType S>
Status ServeRun<S>::loop(const ServeArgs& args, ServiceNotifier& notifier) {
  std::unique_ptr<LoopIo> io;
  if (args.headless) {
    io = std::make_unique<HeadlessLoopIo>(*stop_);
    for (const std::string& notice : facts.notices) write_stderr(LogPriority::kInfo, notice + "\n");
    write_stderr(LogPriority::kInfo, format_start_line(facts, args.ring_minutes, args.ring_file));
  } else {
    Result<TuiTerminal> terminal = TuiTerminal::enter();
    if (!terminal) return fail(std::move(terminal).error());
    io = terminal_loop_io(std::move(*terminal));
  }
  looped = true;

  LoopConfig config{
      .facts = facts,
      .run_seconds = args.run_seconds,
      .status_ms = args.status_ms,
      .device_lost = device_lost_,
      .stream_failure = stream_failure_,
      .mark_now = [this, format = facts.format]() -> std::string {
        Result<Mark, WindowFailure> mark = add_mark<S>(*recorder_, MarkNewest{}, "", format);
        if (!mark) return "no mark: " + mark.error().error.message();
        events_->publish(
            mark_added_event(mark->id, mark->position, mark->time, mark->label, realtime_now()));
        std::string line = fmt::format(
            "mark {} at {} (position {})", mark->id,
            mark->time ? format_rfc3339_micros(*mark->time) : "an unknown time", mark->position);
        if (Status kept = save_marks<S>(*recorder_); !kept) {
          line += "; not kept in the ring file: " + kept.error().message();
        }
        return line;
      },
      .clip_now = [this, request = quick_clip(args)]() -> std::string {
        Result<ClipInfo, ClipFailure> kept = clips_->keep_clip(request, ClipCause::Key);
        if (!kept) return "no clip: " + kept.error().error.message();
        return clip_line(*kept);
      },
  };
  // Borrows the holder rather than sharing it, so that after the capture and
  // the API thread have let go, the run holds the last reference and the
  // ring is taken out without a copy.
  CounterSource counters = [this]() { return copy_ring_counters<S>(*recorder_); };
  notifier.ready();
  NotifyingLoopIo notifying(*io, notifier);
  const auto loop_started = std::chrono::steady_clock::now();
  Status looped = run_tui_loop(notifying, counters, *stop_, config);
  ran = std::chrono::steady_clock::now() - loop_started;
  return looped;
  // `io` goes here: the terminal, if any, is restored before the save.
}

template <RingSampleType S>
void ServeRun<S>::stop_threads() {
  // The silence thread and the API thread end once they see the flag.
  stop_->store(true);
  if (capture_) capture_->stop();
  if (archiver_) archiver_->stop();
  api_.stop();
  // With nothing captured any more, pending clips end where capture did.
  set_clip_signal_action(nullptr);
  if (clips_) clips_->finish();
  notifiers_.stop();
  if (recorder_) stop_ring_upkeep<S>(*recorder_);
}

template <RingSampleType S>
Status ServeRun<S>::save(Status looped, bool headless) {
  // A poisoned ring fails the unwrap below as well: the marks are only
  // ever missed with the audio.
  Result<std::vector<Mark>> marks =
      recorder_ ? held_marks<S>(*recorder_) : Result<std::vector<Mark>>(std::vector<Mark>{});
  Result<Recorder<S>> ring = unwrap_recorder<S>(std::move(recorder_));
  if (!ring) return looped.ok() ? fail(std::move(ring).error()) : looped;
  const auto save_time = std::chrono::system_clock::now();
  SaveOutcome saved = save_ring<S>(*ring, expand_time_fields(facts.output, save_time), facts.format,
                                   rescue_places_from_environment(), save_time,
                                   marks ? std::span<const Mark>(*marks) : std::span<const Mark>());
  // Only once the audio is in a file is the ring file marked saved: until
  // then a crash leaves it to the next start or `auralith recover`.
  Status marked;
  if (ring_file_ && saved.saved_to) marked = ring_file_->mark_saved();
  Status printed;
  // Above the Final line the dashboard's last words: why the stream ended,
  // when it failed. A headless run has said so in its log.
  if (std::optional<std::string> reason = stream_failure_->reason(); reason && !headless) {
    printed = print_line(stream_failure_line(*reason));
  }
  if (saved.saved_to && printed.ok()) {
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

// Everything after the choice of sample type. A failure while starting ends
// the run with what has started stopped (ServeRun's destructor) and nothing
// saved; once the loop has run, every way out stops the threads and saves
// the ring.
template <RingSampleType S>
Status serve_as(const ServeArgs& args, CaptureSource source, UnixNanos started_at,
                SharedStopFlag stop) {
  const StreamFormat format = stream_format(source);
  // A FLAC output the stream cannot fill (float samples) is refused now, not
  // after the recording.
  if (Status flac = check_flac_output(args.output, format); !flac) return flac;
  Result<RingSizing> sizing = size_ring<S>(args.ring_minutes, format.sample_rate, format.channels);
  if (!sizing) return fail(std::move(sizing).error());
  if (Status room = check_ring_room({args.ring_minutes, format, std::string(SampleTraits<S>::label),
                                     sizing->ring_bytes, args.ring_file});
      !room) {
    return room;
  }

  std::optional<std::string> token;
  if (args.token_file) {
    Result<std::string> loaded = load_or_create_token_file(*args.token_file);
    if (!loaded) return fail(std::move(loaded).error());
    token = std::move(loaded).value();
  }

  ServeRun<S> run(stop);
  run.facts = RunFacts{
      .source_label = source_label(source),
      .source_detail = source_detail(source),
      .format = format,
      .format_label = std::string(SampleTraits<S>::label),
      .ring_bytes = sizing->ring_bytes,
      .output = args.output,
      .listen = args.listen,
      .status_ms = args.status_ms,
      .started_at = started_at,
  };
  run.api_settings = ApiSettings{
      .access_token = std::move(token),
      .response_memory_bytes = response_memory_bytes(args),
  };
  std::optional<std::string> clips_dir = args.clips_dir ? args.clips_dir : default_clips_dir();
  if (!clips_dir) {
    return fail(AppError(
        "no folder for clips: neither XDG_DATA_HOME nor HOME is set; name one with --clips-dir"));
  }
  // A folder named on the command line is checked now; the default one is
  // checked by the first clip, so a home folder that cannot be written to
  // does not stop a run that keeps no clip.
  if (args.clips_dir) {
    if (Status usable = check_clips_dir(*clips_dir); !usable) return usable;
  }
  run.clips_dir = *clips_dir;
  if (args.archive) {
    run.facts.archive = std::make_shared<ArchiveStats>();
    run.facts.archive_dir = *args.archive;
  }
  if (stop->load()) {
    say_stopped_at_start({});
    return {};
  }
  if (Status ring = run.start_ring(args, *sizing); !ring) return ring;
  if (run.stopped_at_start) {
    say_stopped_at_start(run.facts.notices);
    return {};
  }
  // From here on a stop ends the loop at once and what was recorded is saved
  // (unless nothing was, below).
  if (Status threads = run.start_threads(args, std::move(source)); !threads) return threads;

  ServiceNotifier notifier;
  Status looped = run.loop(args, notifier);
  if (!run.looped) return looped;
  // From here on every way out saves the ring first: after a failed loop as
  // well, whose failure is reported after the Final line.
  notifier.stopping();
  run.stop_threads();
  // A stop signal that came before the first sample did ends the start-up,
  // which lasts until the capture delivers: nothing was recorded, and no
  // file is written.
  if (looped.ok() && last_stop_signal() != 0 && run.recorded_nothing()) {
    say_stopped_at_start({});
    return {};
  }
  if (args.headless) {
    const StopReason why = stop_reason(looped, args, run.ran);
    write_stderr(why.priority, format_stop_line(why.text));
  }
  return run.save(std::move(looped), args.headless);
}

}  // namespace

Status serve(ServeArgs args) {
  const UnixNanos started_at = realtime_now();
  // First of all, before any step that takes time (opening the device,
  // recovering a ring file) and before any thread: a stop signal from here on
  // sets the flag each step looks at, and a stop during a recovery waits for
  // the recovered file rather than cutting it short.
  SharedStopFlag stop = make_stop_flag();
  if (Status installed = install_ctrlc_handler(stop); !installed) {
    return fail(std::move(installed).error().context("failed to install Ctrl-C handler"));
  }
  if (Status checked = check_serve_options(args); !checked) return checked;
  // Before anything is recorded: a save that cannot succeed would otherwise
  // show up only at the end, with the whole recording at stake.
  if (Status writable =
          check_wav_output(expand_time_fields(args.output, std::chrono::system_clock::now()));
      !writable) {
    return writable;
  }

  silence_alsa_diagnostics();
  Result<CaptureSource> chosen = args.device
                                     ? select_named_capture_source(*args.device)
                                     : Result<CaptureSource>(select_capture_source(
                                           args.fallback_sample_rate, args.fallback_channels));
  if (!chosen) return fail(std::move(chosen).error());
  if (stop->load()) {
    say_stopped_at_start({});
    return {};
  }
  CaptureSource source = std::move(*chosen);
  const SampleFormat sample_format = stream_format(source).sample_format;
  return with_ring_sample_type(
      sample_format,
      [&]<RingSampleType S>() {
        return serve_as<S>(args, std::move(source), started_at, std::move(stop));
      },
      [&]() -> Status {
        return fail(AppError(
            fmt::format("unsupported sample format: {}", sample_format_name(sample_format))));
      });
}

}  // namespace auralith
