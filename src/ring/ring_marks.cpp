/*
 * Turns a caller's choice of moment into a sample position and manages the marks kept beside a
 * live ring. Placement works on plain counters and a clock, so it takes no lock itself; the adding
 * function calls it while holding the ring's lock, so the samples it was checked against cannot
 * move before the mark is stored. Listing, adding, deleting and saving first drop marks older than
 * the oldest sample held. Changes stay in memory until the save function copies the store and
 * writes it out.
 */
#include "ring/ring_marks.h"

#include <fmt/format.h>

#include "core/mutex.h"
#include "ring/mark_file.h"

namespace auralith {

namespace {

Failure<WindowFailure> out_of_range(std::string message, uint64_t oldest) {
  return fail(WindowFailure{WindowFailure::Kind::OutOfRange, AppError(std::move(message)), oldest});
}

// A window failure about `from` told about `at`.
WindowFailure about_at(WindowFailure failure) {
  // Only the leading word changes and the space after it stays: "from is later" becomes "at is
  // later". The failure's kind and oldest position pass through untouched.
  std::string text = failure.error.message();
  if (text.starts_with("from ")) text.replace(0, 4, "at");
  failure.error = AppError(std::move(text));
  return failure;
}

}  // namespace

Result<uint64_t, WindowFailure> place_mark(const MarkPoint& point, const RingCounters& c,
                                           const SampleClock& clock, uint32_t sample_rate,
                                           uint16_t channels) {
  // Zero channels count as one, which keeps the modulo below from dividing by zero.
  const uint64_t ch = channels == 0 ? 1 : channels;
  // Relies on len never exceeding total_written: with 1000 written and 400 held, the oldest
  // position is 600.
  const uint64_t oldest = c.total_written - c.len;
  if (c.len < ch) return out_of_range("no samples recorded yet", oldest);
  // One frame at each point: the window whose first sample it is.
  if (std::holds_alternative<MarkNewest>(point)) {
    auto placed = place_window(CountBack{0, ch}, c, clock, sample_rate, channels);
    if (!placed) return fail(std::move(placed).error());
    return placed->start;
  }
  if (const auto* ago = std::get_if<MarkSecondsAgo>(&point)) {
    const uint64_t frames = frames_in(ago->seconds, sample_rate);
    uint64_t back = 0;
    // Saturates, because a wrapped product could be small and land on a recent frame. Normally 2
    // seconds of 48000 Hz stereo gives 96000 frames, so 192000 samples back.
    if (__builtin_mul_overflow(frames, ch, &back)) back = UINT64_MAX;
    auto placed = place_window(CountBack{back, ch}, c, clock, sample_rate, channels);
    if (!placed) return out_of_range("seconds_ago exceeds available samples", oldest);
    return placed->start;
  }
  if (const auto* at = std::get_if<MarkAtPosition>(&point)) {
    // Positions count samples across channels, so in stereo position 7 becomes 6, the start of its
    // frame.
    const uint64_t start = at->position - at->position % ch;
    auto placed = place_window(FromPosition{start, ch}, c, clock, sample_rate, channels);
    if (!placed) return fail(std::move(placed).error());
    return placed->start;
  }
  // The other three alternatives have returned by now; a new one added to MarkPoint without its
  // own branch would make this std::get throw.
  const UnixNanos time = std::get<MarkAtTime>(point).time;
  auto placed = place_window(ClockSpan{time, std::nullopt}, c, clock, sample_rate, channels);
  if (!placed) return fail(about_at(std::move(placed).error()));
  // The clock gives the first frame at the time or later: the frame the
  // time falls in starts at or before it.
  uint64_t start = placed->start;
  if (const auto t = clock.time_of(start); t && *t > time) {
    // Stepping back needs a whole held frame before `start`. In stereo with oldest 100, a start of
    // 102 moves to 100, while 100 itself is refused.
    if (start < oldest + ch) {
      return out_of_range(
          fmt::format("at is earlier than the oldest sample held ({}, position {})",
                      format_rfc3339_micros(clock.time_of(oldest).value_or(0)), oldest),
          oldest);
    }
    start -= ch;
  }
  // Checked after the step back, so a time inside the newest frame is accepted, while a start
  // equal to total_written has no frame to name.
  if (start + ch > c.total_written) {
    return out_of_range(
        fmt::format("at is later than the newest sample held (recorded up to {})",
                    format_rfc3339_micros(clock.time_of(c.total_written).value_or(0))),
        oldest);
  }
  return start;
}

template <RingSampleType S>
Result<Mark, WindowFailure> add_mark(SharedRecorder<S>& ring, const MarkPoint& point,
                                     std::string label, const StreamFormat& format) {
  auto guard = ring.lock();
  if (guard.poisoned()) return fail(ring_unavailable());
  const RingCounters counters = guard->counters();
  const SampleClock& clock = guard.timeline().clock();
  auto position = place_mark(point, counters, clock, format.sample_rate, format.channels);
  if (!position) return fail(std::move(position).error());
  MarkStore& store = guard.marks();
  // Runs after placement, so a refused point leaves the store unchanged, and before the add, so
  // expired marks don't use up room under the limit.
  store.forget_before(counters.total_written - counters.len);
  auto added = store.add(*position, clock.time_of(*position), std::move(label));
  if (!added) {
    return fail(WindowFailure{
        WindowFailure::Kind::Unavailable,
        AppError(fmt::format("too many marks held: at most {}; delete some first", kMaxMarks))});
  }
  return std::move(*added);
}

template <RingSampleType S>
Result<std::vector<Mark>> held_marks(SharedRecorder<S>& ring) {
  auto guard = ring.lock();
  if (guard.poisoned()) return fail(AppError("recorder unavailable"));
  guard.marks().forget_before(guard->total_written() - guard->len());
  return guard.marks().all();
}

// Expired marks go first, so an id whose frame has already been overwritten counts as not held.
template <RingSampleType S>
Result<bool> delete_mark(SharedRecorder<S>& ring, uint64_t id) {
  auto guard = ring.lock();
  if (guard.poisoned()) return fail(AppError("recorder unavailable"));
  guard.marks().forget_before(guard->total_written() - guard->len());
  return guard.marks().remove(id);
}

template <RingSampleType S>
Status continue_mark_ids(SharedRecorder<S>& ring, uint64_t next) {
  auto guard = ring.lock();
  if (guard.poisoned()) return fail(AppError("recorder unavailable"));
  guard.marks().continue_ids_from(next);
  return {};
}

// The lock order is the file mutex, then the ring's lock; taking them the other way round
// elsewhere could deadlock.
template <RingSampleType S>
Status save_marks(SharedRecorder<S>& ring) {
  // Held across the copy and the write: a later change waits here and
  // writes its own, newer, copy after this one.
  MutexLock writer(ring.marks_file_mutex());
  std::string path;
  std::vector<Mark> marks;
  uint64_t next_id = 1;
  {
    // The marks and the next id are copied in one hold so they agree, and the guard ends with this
    // block so that the disk write doesn't keep the ring locked.
    auto guard = ring.lock();
    if (guard.poisoned()) return fail(AppError("recorder unavailable"));
    if (guard->file() == nullptr) return {};
    path = mark_file_path(guard->file()->path());
    guard.marks().forget_before(guard->total_written() - guard->len());
    marks = guard.marks().all();
    next_id = guard.marks().next_id();
  }
  return write_mark_file(path, marks, next_id);
}

// The templates are defined only in this source file, so each needs an instantiation here to match
// its extern declaration in the header, or callers fail to link.
#define AURALITH_INSTANTIATE(S)                                                          \
  template Result<Mark, WindowFailure> add_mark<S>(SharedRecorder<S>&, const MarkPoint&, \
                                                   std::string, const StreamFormat&);    \
  template Result<std::vector<Mark>> held_marks<S>(SharedRecorder<S>&);                  \
  template Result<bool> delete_mark<S>(SharedRecorder<S>&, uint64_t);                    \
  template Status continue_mark_ids<S>(SharedRecorder<S>&, uint64_t);                    \
  template Status save_marks<S>(SharedRecorder<S>&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
