#pragma once
// The foreground of serve mode: waits for keys in 50 ms slices, stops on q or
// Esc or at the time limit, and at every status interval copies the ring's
// counters and draws the dashboard. Restores the terminal before returning.
// With no dashboard to show (headless) it keeps none of that pace: it sleeps
// until the stop flag is set, the time limit, or the next quiet tick.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/run_facts.h"
#include "core/stop_flag.h"
#include "dashboard/tui_terminal.h"
#include "serve/loop_io.h"
#include "serve/stream_failure.h"
#include "timeline/ring_counters.h"

namespace auralith {

struct LoopConfig {
  RunFacts facts;
  // Not a number, infinite, or too large for a duration (2^64 s or more):
  // treated as no time limit.
  std::optional<float> run_seconds;
  uint64_t status_ms = 125;
  // Set while a device that --reconnect waits for is gone (by the capture
  // thread); null when not reconnecting.
  std::shared_ptr<const std::atomic<bool>> device_lost;
  // Why the capture stream failed, once it has: shown in the console from
  // then on. Null: never shown.
  std::shared_ptr<const StreamFailure> stream_failure;
  // Called on the key m: marks the newest sample and gives the console line
  // that says so (or why not). None: the key does nothing.
  std::function<std::string()> mark_now;
  // Called on the key k: keeps a clip and gives the console line that says
  // so (or why not). None: the key does nothing.
  std::function<std::string()> clip_now;
};

// Console lines a run keeps from its keys (the newest ones).
inline constexpr size_t kConsoleLinesKept = 5;

// The DETAIL line while the device is gone.
inline constexpr std::string_view kDeviceLostDetail =
    "device lost :: recording silence, reopening every second";

// One copy of the ring's counters; fails with "recorder mutex was poisoned".
using CounterSource = std::function<Result<RingCounters>()>;

Status run_tui_loop(TuiTerminal terminal, const CounterSource& counters, StopFlag& stop,
                    const LoopConfig& config);

// The real outside world of a terminal run: the steady clock and the terminal.
std::unique_ptr<LoopIo> terminal_loop_io(TuiTerminal terminal);

// The same loop over any clock, event source and drawing target.
Status run_tui_loop(LoopIo& io, const CounterSource& counters, StopFlag& stop,
                    const LoopConfig& config);

// The run deadline for a time limit in seconds, to the nearest nanosecond;
// none for values that cannot be a finite duration.
std::optional<std::chrono::nanoseconds> run_deadline(std::optional<float> run_seconds);

}  // namespace auralith
