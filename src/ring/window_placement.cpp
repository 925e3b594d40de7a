/*
 * Turns a window address into a first position and a sample count, checked against one set of ring
 * counters. place_window picks the branch for the form of address; durations become interleaved
 * samples there or in place_from, and a helper then tests the result against the stretch from
 * total_written - len to total_written. place_again runs a placement through the same helpers with
 * later counters. Nothing here keeps state or takes a lock, so the counters and clock passed in
 * must describe the same moment.
 */
#include "ring/window_placement.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace auralith {

namespace {

// Sticks at UINT64_MAX on overflow, so a huge duration fails the range checks instead of wrapping
// to a small count that would pass.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

Failure<WindowFailure> out_of_range(std::string message,
                                    std::optional<uint64_t> oldest = std::nullopt) {
  return fail(WindowFailure{WindowFailure::Kind::OutOfRange, AppError(std::move(message)), oldest});
}

// `end_back` samples after the window, `count` in it, counted back from the
// newest sample in `c`; the keys name the two values in the failures.
Result<WindowPlacement, WindowFailure> place_counted_back(const RingCounters& c, uint64_t end_back,
                                                          uint64_t count, std::string_view back_key,
                                                          std::string_view count_key,
                                                          bool tell_oldest) {
  // With total_written 1000 and len 400, end_back 100 and count 50 give start 850, the window
  // [850, 900).
  const uint64_t len = c.len;
  const std::optional<uint64_t> oldest =
      tell_oldest ? std::optional<uint64_t>(c.total_written - len) : std::nullopt;
  auto exceeds = [&](std::string_view key) {
    return out_of_range(fmt::format("{} exceeds available samples", key), oldest);
  };
  // An empty window may name more samples after it than are held.
  if (count == 0) return WindowPlacement{c.total_written - std::min(end_back, len), 0, true};
  // Each value is tested alone before the two are added: once both are at most len, the sum cannot
  // wrap, even if a caller passed a saturated UINT64_MAX.
  if (end_back > len) return exceeds(back_key);
  if (count > len) return exceeds(count_key);
  if (end_back + count > len) return exceeds("requested window");
  return WindowPlacement{c.total_written - end_back - count, count, true};
}

// [start, start + count) by position in `c`.
Result<WindowPlacement, WindowFailure> place_positions(const RingCounters& c, uint64_t start,
                                                       uint64_t count) {
  const uint64_t total = c.total_written;
  const uint64_t oldest = total - c.len;
  // Applies to an empty window too: a start behind the oldest position fails whatever the count.
  if (start < oldest) {
    return out_of_range(
        fmt::format("start {} is no longer held; the oldest position held is {}", start, oldest),
        oldest);
  }
  uint64_t end = 0;
  // The end is exclusive and may equal total: with total 1000, start 950 takes 50 samples but not
  // 51. The checked addition catches a saturated count that would wrap past zero.
  if (start > total || __builtin_add_overflow(start, count, &end) || end > total) {
    return out_of_range(
        fmt::format("requested window ends after the newest sample; the next position is {}",
                    total),
        oldest);
  }
  return WindowPlacement{start, count};
}

Result<WindowPlacement, WindowFailure> place_from(const FromPosition& p, const RingCounters& c,
                                                  uint32_t sample_rate, uint64_t ch) {
  // Frame grid checks come before any look at the counters, so a misaligned request is BadRequest
  // even when its samples are also gone. The caller must pass a nonzero ch.
  if (p.start % ch != 0) {
    return fail(WindowFailure{WindowFailure::Kind::BadRequest,
                              AppError("start is not on a frame boundary")});
  }
  // Only an explicit sample count can split a frame here; a duration is multiplied by ch below.
  if (const auto* n = std::get_if<uint64_t>(&p.length); n && *n % ch != 0) {
    return fail(WindowFailure{WindowFailure::Kind::BadRequest,
                              AppError("count_samples is not a whole number of frames")});
  }
  const uint64_t total = c.total_written;
  uint64_t count = 0;
  if (const auto* n = std::get_if<uint64_t>(&p.length)) {
    count = *n;
  } else if (const auto* s = std::get_if<DecimalSeconds>(&p.length)) {
    count = saturating_mul(frames_in(*s, sample_rate), ch);
  } else {
    // A start past the newest sample gets count 0 rather than a wrapped difference, and
    // place_positions then refuses it because start exceeds total.
    count = p.start <= total ? total - p.start : 0;
  }
  return place_positions(c, p.start, count);
}

Result<WindowPlacement, WindowFailure> place_clock(const ClockSpan& span, const RingCounters& c,
                                                   const SampleClock& clock) {
  const uint64_t total = c.total_written;
  const uint64_t oldest = total - c.len;
  // Must come first: the error texts below dereference what time_of returns, which needs a clock
  // that knows a time.
  if (c.len == 0 || !clock.known()) return out_of_range("no samples recorded yet", oldest);
  const std::optional<uint64_t> from = clock.position_at(span.from);
  // A time the clock cannot place is reported like one before the oldest sample.
  if (!from || *from < oldest) {
    return out_of_range(fmt::format("from is earlier than the oldest sample held ({}, position {})",
                                    format_rfc3339_micros(*clock.time_of(oldest)), oldest),
                        oldest);
  }
  const uint64_t start = *from;
  uint64_t end = total;
  if (span.to) end = clock.position_at(*span.to).value_or(0);
  if (start > total || end > total) {
    return out_of_range(
        fmt::format("{} is later than the newest sample held (recorded up to {})",
                    start > total ? "from" : "to", format_rfc3339_micros(*clock.time_of(total))),
        oldest);
  }
  return WindowPlacement{start, end - start};
}

Result<WindowPlacement, WindowFailure> place_span(const PositionSpan& span, const RingCounters& c) {
  const uint64_t oldest = c.total_written - c.len;
  const uint64_t start = span.start.value_or(oldest);
  const uint64_t end = span.end.value_or(c.total_written);
  // Requiring start <= end keeps the subtraction below from wrapping; equal ends give an empty
  // window. The failure names both limits in its text but leaves the oldest field unset.
  if (start < oldest || end > c.total_written || start > end) {
    return out_of_range(
        fmt::format("range not held: the ring holds positions {} to {}", oldest, c.total_written));
  }
  return WindowPlacement{start, end - start};
}

}  // namespace

WindowFailure ring_unavailable() {
  return {WindowFailure::Kind::Unavailable, AppError("recorder unavailable")};
}

Result<WindowPlacement, WindowFailure> place_window(const WindowAddress& address,
                                                    const RingCounters& c, const SampleClock& clock,
                                                    uint32_t sample_rate, uint16_t channels) {
  // Zero channels count as one, since place_from divides by this value.
  const uint64_t ch = channels == 0 ? 1 : channels;
  if (const auto* back = std::get_if<CountBack>(&address)) {
    return place_counted_back(c, back->end_back_samples, back->count_samples, "end_back_samples",
                              "count_samples", /*tell_oldest=*/false);
  }
  if (const auto* d = std::get_if<DurationBack>(&address)) {
    // Two seconds at 48000 Hz in stereo are 96000 frames, so 192000 interleaved samples.
    const uint64_t n = saturating_mul(frames_in(d->length, sample_rate), ch);
    const uint64_t e = saturating_mul(frames_in(d->end_back, sample_rate), ch);
    return place_counted_back(c, e, n, "end_back_seconds", "seconds", /*tell_oldest=*/true);
  }
  if (const auto* p = std::get_if<FromPosition>(&address))
    return place_from(*p, c, sample_rate, ch);
  if (const auto* span = std::get_if<PositionSpan>(&address)) return place_span(*span, c);
  // ClockSpan is the one form left. A new alternative in WindowAddress needs its own branch above,
  // or std::get throws here.
  return place_clock(std::get<ClockSpan>(address), c, clock);
}

Result<WindowPlacement, WindowFailure> place_again(const WindowPlacement& placed, uint64_t end_back,
                                                   const RingCounters& c) {
  // Keeps the distance, not the positions: 50 samples placed at 850 with end_back 100 and total
  // 1000 move to 1050 once total is 1200.
  if (placed.follows_head) {
    return place_counted_back(c, end_back, placed.count, "end_back_samples", "count_samples",
                              /*tell_oldest=*/false);
  }
  // Returned as it stands, because place_positions would refuse an empty window once its start
  // fell behind the oldest sample.
  if (placed.count == 0) return placed;
  return place_positions(c, placed.start, placed.count);
}

}  // namespace auralith
