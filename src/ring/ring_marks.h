#pragma once
// Marks on a live ring: placing a new one, listing and deleting them, each in
// one hold of the ring's lock, and keeping the marks' file of a ring that
// lives in a ring file up to date (see mark_file.h).
//
// A mark names one frame, in one of four ways, rounded down to a frame:
//   newest        the newest sample held
//   seconds ago   decimal seconds back from the newest sample
//   position      a sample position
//   time          a wall-clock time, placed by the ring's sample clock
// and it is placed by the window placement's own rules as the one-frame
// window that starts there, so a point no longer held or not yet recorded is
// refused with the texts a window gets.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/decimal_seconds.h"
#include "core/result.h"
#include "core/stream_format.h"
#include "core/wall_time.h"
#include "ring/recorder.h"
#include "ring/window_placement.h"
#include "timeline/mark_store.h"
#include "timeline/ring_counters.h"
#include "timeline/sample_clock.h"

namespace auralith {

struct MarkNewest {
  bool operator==(const MarkNewest&) const = default;
};
struct MarkSecondsAgo {
  DecimalSeconds seconds;
  bool operator==(const MarkSecondsAgo&) const = default;
};
struct MarkAtPosition {
  uint64_t position = 0;
  bool operator==(const MarkAtPosition&) const = default;
};
struct MarkAtTime {
  UnixNanos time = 0;
  bool operator==(const MarkAtTime&) const = default;
};
using MarkPoint = std::variant<MarkNewest, MarkSecondsAgo, MarkAtPosition, MarkAtTime>;

// The position of the frame `point` names in a ring with these counters and
// clock, or OutOfRange: "no samples recorded yet", "seconds_ago exceeds
// available samples", a position's or a time's window texts ("start … is no
// longer held …", "at is earlier than the oldest sample held …"), each with
// the oldest position held.
Result<uint64_t, WindowFailure> place_mark(const MarkPoint& point, const RingCounters& counters,
                                           const SampleClock& clock, uint32_t sample_rate,
                                           uint16_t channels);

// Places `point` and adds a mark there labelled `label` (checked by the
// caller), in one hold. Unavailable for a poisoned ring or a full store
// ("too many marks held: …").
template <RingSampleType S>
Result<Mark, WindowFailure> add_mark(SharedRecorder<S>& ring, const MarkPoint& point,
                                     std::string label, const StreamFormat& format);

// The marks the ring still holds, oldest first.
template <RingSampleType S>
Result<std::vector<Mark>> held_marks(SharedRecorder<S>& ring);

// Whether a mark `id` was held (and is now gone).
template <RingSampleType S>
Result<bool> delete_mark(SharedRecorder<S>& ring, uint64_t id);

// Makes every id given from now on `next` or later (an earlier run's next
// id, or one past the ids its clips hold). Unavailable for a poisoned ring.
template <RingSampleType S>
Status continue_mark_ids(SharedRecorder<S>& ring, uint64_t next);

// Brings the marks' file of a ring kept in a ring file up to date with the
// store, the next id among it; does nothing for a ring in memory. Writers
// queue on the ring's marks_file_mutex, never on its lock: the store is
// copied in a short hold.
template <RingSampleType S>
Status save_marks(SharedRecorder<S>& ring);

#define AURALITH_DECLARE_RING_MARKS_(S)                                                         \
  extern template Result<Mark, WindowFailure> add_mark<S>(SharedRecorder<S>&, const MarkPoint&, \
                                                          std::string, const StreamFormat&);    \
  extern template Result<std::vector<Mark>> held_marks<S>(SharedRecorder<S>&);                  \
  extern template Result<bool> delete_mark<S>(SharedRecorder<S>&, uint64_t);                    \
  extern template Status continue_mark_ids<S>(SharedRecorder<S>&, uint64_t);                    \
  extern template Status save_marks<S>(SharedRecorder<S>&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_RING_MARKS_)
#undef AURALITH_DECLARE_RING_MARKS_

}  // namespace auralith
