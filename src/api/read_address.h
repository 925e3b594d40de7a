#pragma once
// The ways GET /read can name a window, and how each becomes a placement in
// the ring. Four forms, exactly one per request:
//   counted back  end_back_samples, count_samples   (the original form)
//   by duration   seconds, end_back_seconds          (decimal seconds back from the newest sample)
//   by clock      from, to                           (wall-clock times; to defaults to the newest sample)
//   by position   start with count_samples or seconds (or neither: up to the newest sample)
// The form is told by its leading key (start, then from/to, then the
// seconds keys); any key of another form beside it is refused, so a request
// never means two things. The three new forms start and end on frame
// boundaries; the original form keeps its sample-exact behaviour and texts.

#include <cstdint>
#include <optional>
#include <variant>

#include "api/read_request.h"
#include "core/decimal_seconds.h"
#include "core/result.h"
#include "core/slice_format.h"
#include "core/wall_time.h"
#include "ring/ring_counters.h"
#include "ring/sample_clock.h"
#include "ring/window.h"
#include "ring/window_placement.h"

namespace auralith {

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

using ReadAddress = std::variant<CountBack, DurationBack, ClockSpan, FromPosition>;

struct ReadQuery {
  ReadAddress address;
  SliceFormat format = SliceFormat::Wav;
  bool operator==(const ReadQuery&) const = default;
};

// The original form is judged exactly as parse_read_request does. The new
// forms: mixing ("{key} cannot be combined with {leading key}"), then each
// value in key order ("invalid {key}", "missing seconds", "missing from"),
// then "from is later than to", then the format.
Result<ReadQuery> parse_read_query(const QueryMap& q);

// The placement of `address` in a ring with these counters and clock, or why
// there is none: BadRequest for a position or count off the frame grid,
// OutOfRange (with the oldest position held for the new forms) for a window
// not wholly in the ring. The original form fails with the three texts of
// locate_window.
Result<WindowPlacement, WindowFailure> place_window(const ReadAddress& address,
                                                    const RingCounters& counters,
                                                    const SampleClock& clock,
                                                    uint32_t sample_rate, uint16_t channels);

}  // namespace auralith
