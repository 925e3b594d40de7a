#include "serve/main_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/text.h"
#include "dashboard/render_dashboard.h"

namespace auralith {

namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kPollSlice{50'000'000};

// The real outside world: the steady clock and the terminal guard.
class TerminalLoopIo : public LoopIo {
 public:
  explicit TerminalLoopIo(TuiTerminal terminal) : terminal_(std::move(terminal)) {}

  nanoseconds now() override {
    return std::chrono::duration_cast<nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  Result<bool> poll_event(nanoseconds timeout) override { return terminal_.events().poll(timeout); }
  Result<tui::Event> read_event() override { return terminal_.events().read(); }
  Status draw(const DashboardFrame& frame) override {
    return terminal_.draw([&](tui::Frame& f) { render_dashboard(f, frame); });
  }
  void restore() override { terminal_.restore(); }
  bool terminal_gone() override { return terminal_.hung_up(); }

 private:
  TuiTerminal terminal_;
};

// q, Esc, and Ctrl-C, which raw mode hands over as a key instead of a signal
// and which the screen promises to work.
bool is_stop_key(const tui::Event& event) {
  if (event.type != tui::EventType::Key || event.key.kind != tui::KeyKind::Press) return false;
  if (event.key.code == tui::KeyCode::Esc) return true;
  if (event.key.code != tui::KeyCode::Char) return false;
  return event.key.ch == U'q' ||
         (event.key.ch == U'c' && (event.key.modifiers & tui::modifier::kCtrl) != 0);
}

// Restores the terminal on every way out of the loop, failures included.
class RestoreOnExit {
 public:
  explicit RestoreOnExit(LoopIo& io) : io_(io) {}
  ~RestoreOnExit() { io_.restore(); }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  LoopIo& io_;
};

struct FixedFacts {
  std::string api_url;
  std::string output_path;
};

bool is_plain_key(const tui::Event& event, char32_t ch) {
  return event.type == tui::EventType::Key && event.key.kind == tui::KeyKind::Press &&
         event.key.code == tui::KeyCode::Char && event.key.ch == ch &&
         (event.key.modifiers & tui::modifier::kCtrl) == 0;
}

bool is_mark_key(const tui::Event& event) { return is_plain_key(event, U'm'); }
bool is_clip_key(const tui::Event& event) { return is_plain_key(event, U'k'); }

DashboardFrame build_frame(const LoopConfig& config, const FixedFacts& facts,
                           const RingCounters& counters, std::vector<uint64_t> history,
                           nanoseconds elapsed, const std::vector<std::string>& said) {
  DashboardFrame f;
  f.source_label = config.facts.source_label;
  f.source_detail = config.device_lost && config.device_lost->load()
                        ? std::string(kDeviceLostDetail)
                        : config.facts.source_detail;
  f.api_url = facts.api_url;
  f.page_url = facts.api_url + "/";
  f.output_path = facts.output_path;
  f.sample_format = config.facts.format_label;
  f.peak_history = std::move(history);
  f.run_seconds = config.run_seconds;
  f.elapsed = elapsed;
  f.ring_bytes = config.facts.ring_bytes;
  f.counters = counters;
  f.format = config.facts.format;
  f.notices = config.facts.notices;
  f.notices.insert(f.notices.end(), said.begin(), said.end());
  // The reason the run is ending, on the last frames and the final one.
  if (config.stream_failure) {
    if (std::optional<std::string> reason = config.stream_failure->reason()) {
      f.notices.push_back(stream_failure_line(*reason));
    }
  }
  // Shown for as long as it lasts: the dashboard's one word on the archive.
  if (config.facts.archive && config.facts.archive->stopped.load(std::memory_order_relaxed)) {
    f.notices.push_back(
        "archive stopped: its disk refuses writes; capture goes on, and archiving "
        "resumes from the ring when it takes them again");
  }
  return f;
}

}  // namespace

std::optional<nanoseconds> run_deadline(std::optional<float> run_seconds) {
  if (!run_seconds || !std::isfinite(*run_seconds)) return std::nullopt;
  double ns = std::round(static_cast<double>(*run_seconds) * 1e9);
  if (ns <= 0) return nanoseconds{0};
  // Beyond what a duration holds (about 292 years): no limit in practice.
  if (ns >= 9.2e18) return std::nullopt;
  return nanoseconds{static_cast<int64_t>(ns)};
}

Status run_tui_loop(TuiTerminal terminal, const CounterSource& counters, StopFlag& stop,
                    const LoopConfig& config) {
  TerminalLoopIo io(std::move(terminal));
  return run_tui_loop(io, counters, stop, config);
}

std::unique_ptr<LoopIo> terminal_loop_io(TuiTerminal terminal) {
  return std::make_unique<TerminalLoopIo>(std::move(terminal));
}

Status run_tui_loop(LoopIo& io, const CounterSource& counters, StopFlag& stop,
                    const LoopConfig& config) {
  RestoreOnExit restore(io);

  const nanoseconds start = io.now();
  const nanoseconds interval{static_cast<int64_t>(
      std::min<uint64_t>(config.status_ms, std::numeric_limits<int64_t>::max() / 1'000'000) *
      1'000'000)};
  const std::optional<nanoseconds> deadline = run_deadline(config.run_seconds);
  const FixedFacts facts{"http://" + config.facts.listen, lossy_utf8(config.facts.output)};
  nanoseconds last_tick{0};
  bool tick_due = true;  // the first pass ticks, and so does one after a key with news
  std::vector<uint64_t> history;
  history.reserve(kPeakHistoryLimit + 1);
  std::vector<std::string> said;  // console lines from keys, oldest first

  // A terminal failure after a hang-up is the user leaving, not a fault: the
  // run stops as on a stop key and the ring is saved (serve does that).
  auto left = [&] {
    if (!io.terminal_gone()) return false;
    stop.store(true);
    return true;
  };

  // A dashboard ticks at the status interval and polls for keys in slices;
  // a loop whose frames nobody sees ticks only as often as its io asks and
  // sleeps from one thing it must do to the next.
  const bool shown = io.shows_frames();
  const std::optional<nanoseconds> tick_every = shown ? interval : io.quiet_interval();

  while (!stop.load()) {
    const nanoseconds pass = io.now();
    if (deadline && pass - start >= *deadline) {
      stop.store(true);
      break;
    }

    nanoseconds wait = kPollSlice;
    if (!shown) {
      wait = nanoseconds::max();
      if (deadline) wait = std::min(wait, *deadline - (pass - start));
      if (tick_every)
        wait = std::min(wait, tick_due ? nanoseconds{0} : last_tick + *tick_every - pass);
      wait = std::max(wait, nanoseconds{0});
    }
    auto ready = io.poll_event(wait);
    if (!ready.ok()) {
      if (left()) return {};
      return fail(std::move(ready).error().context("failed to poll terminal events"));
    }
    if (*ready) {
      auto event = io.read_event();
      if (!event.ok()) {
        if (left()) return {};
        return fail(std::move(event).error().context("failed to read terminal event"));
      }
      if (is_stop_key(*event)) stop.store(true);
      const std::function<std::string()>* action = nullptr;
      if (is_mark_key(*event) && config.mark_now) action = &config.mark_now;
      if (is_clip_key(*event) && config.clip_now) action = &config.clip_now;
      if (action != nullptr) {
        if (said.size() == kConsoleLinesKept) said.erase(said.begin());
        said.push_back((*action)());
        tick_due = true;  // shown at once
      }
    }

    const nanoseconds now = io.now();
    if (tick_every && (tick_due || now - last_tick >= *tick_every)) {
      tick_due = false;
      last_tick = now;
      auto snapshot = counters();
      if (!snapshot.ok()) return fail(std::move(snapshot).error());
      push_peak_history(history, snapshot->peak_level);
      DashboardFrame frame = build_frame(config, facts, *snapshot, history, io.now() - start, said);
      if (auto s = io.draw(frame); !s.ok()) {
        if (left()) return {};
        return fail(std::move(s).error().context("failed to draw TUI"));
      }
    }
  }

  auto snapshot = counters();
  if (!snapshot.ok()) return fail(std::move(snapshot).error());
  if (io.terminal_gone()) return {};
  DashboardFrame frame =
      build_frame(config, facts, *snapshot, std::move(history), io.now() - start, said);
  if (auto s = io.draw(frame); !s.ok()) {
    if (left()) return {};
    return fail(std::move(s).error().context("failed to draw TUI"));
  }
  return {};
}

}  // namespace auralith
