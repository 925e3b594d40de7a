#pragma once
// Where a window lies in the ring, the ways a reader may name one, and the one
// function that turns a name into a place.
//
// A position is the count of samples pushed before a sample (as
// total_written counts). A window is named in one of these forms:
//   counted back   samples after the window and in it, from the newest sample
//   by duration    the same in decimal seconds, whole frames
//   by clock       wall-clock times, by the ring's sample clock
//   by position    a first position and a length (samples, seconds, or up to
//                  the newest sample)
//   by positions   a stretch [start, end), either end open (oldest, newest)
// place_window judges every form against one set of counters and one clock,
// so a reader that holds the ring's lock while placing gets exactly the
// window those counters describe; every error text about a window not held
// is written here.

#include <cstdint>
#include <optional>
#include <variant>

#include "core/app_error.h"
#include "core/decimal_seconds.h"
#include "core/result.h"
#include "core/wall_time.h"
#include "timeline/ring_counters.h"
#include "timeline/sample_clock.h"

namespace auralith {

struct WindowPlacement {
  uint64_t start = 0;
  uint64_t count = 0;
  // Counted back from the newest sample: if the writer laps the window
  // before it is copied, it is placed again from the new head. Otherwise the
  // positions themselves were asked for, and they are either copied or gone.
  bool follows_head = false;

  uint64_t end() const { return start + count; }
  bool operator==(const WindowPlacement&) const = default;
};

struct WindowFailure {
  // BadRequest: the parameters cannot name a window of this stream at all.
  enum class Kind { Unavailable, OutOfRange, Encoding, BadRequest };
  Kind kind;
  AppError error;
  // For windows asked for by position, time or duration that are not held:
  // the oldest position the ring still holds, so a reader that fell behind
  // can pick up from there.
  std::optional<uint64_t> oldest = std::nullopt;
};

// "recorder unavailable": the ring's holder is poisoned.
WindowFailure ring_unavailable();

struct CountBack {
  uint64_t end_back_samples = 0;
  uint64_t count_samples = 0;
  bool operator==(const CountBack&) const = default;
};

struct DurationBack {
  DecimalSeconds end_back;
  DecimalSeconds length;
  bool operator==(const DurationBack&) const = default;
};

struct ClockSpan {
  UnixNanos from = 0;
  std::optional<UnixNanos> to;  // absent: up to the newest sample
  bool operator==(const ClockSpan&) const = default;
};

struct FromPosition {
  uint64_t start = 0;
  // Samples, a duration, or nothing: up to the newest sample.
  std::variant<std::monostate, uint64_t, DecimalSeconds> length;
  bool operator==(const FromPosition&) const = default;
};

// An absent end is the newest sample; an absent start is the oldest sample
// held.
struct PositionSpan {
  std::optional<uint64_t> start = std::nullopt;
  std::optional<uint64_t> end = std::nullopt;
  bool operator==(const PositionSpan&) const = default;
};

using WindowAddress = std::variant<CountBack, DurationBack, ClockSpan, FromPosition, PositionSpan>;

// The placement of `address` in a ring with these counters and clock, or why
// there is none:
//  - counted back: "end_back_samples exceeds available samples",
//    "count_samples exceeds available samples", "requested window exceeds
//    available samples", in that order; sample-exact; an empty window is
//    always valid and follows the head;
//  - by duration: the same with the keys end_back_seconds and seconds,
//    carrying the oldest position held;
//  - by position: BadRequest off the frame grid, then OutOfRange (with the
//    oldest position held) for a window not wholly held;
//  - by clock: OutOfRange when no time is known or the times lie outside
//    the ring;
//  - by positions: OutOfRange "range not held: …".
Result<WindowPlacement, WindowFailure> place_window(const WindowAddress& address,
                                                    const RingCounters& counters,
                                                    const SampleClock& clock, uint32_t sample_rate,
                                                    uint16_t channels);

// The samples `placed` names, placed again in the later `counters`: the same
// count from the same distance behind the newest sample for a window that
// follows the head (always held, since the ring only grows), the same
// positions otherwise, failing as a window by position does when their first
// sample is gone. `end_back` is how many samples lay after the window when
// it was placed.
Result<WindowPlacement, WindowFailure> place_again(const WindowPlacement& placed, uint64_t end_back,
                                                   const RingCounters& counters);

}  // namespace auralith
