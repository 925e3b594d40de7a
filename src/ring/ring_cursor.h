#pragma once
// RingCursor: the one way to read samples out of the shared ring while the
// capture side keeps writing, as an iterator over a snapshot.
//
// A reader first places its window (place_in_ring: one lock hold that judges
// the address against the counters and the clock and notes the times and
// gaps that go with it), then walks it with a cursor. The cursor hands the
// samples to a visitor in pieces that lie consecutive in the storage, each
// under a lock hold of its own so the capture side waits at most one piece.
// It yields to threads blocked on the lock between pieces.
//
// The writer overwrites the oldest samples first, so a sample stays put
// until the writer has pushed a ring's worth past it: every piece is
// checked, in its own hold, against how far the writer has come, and
// a piece the writer reached is never visited. Before its first piece the
// cursor places its window again in that piece's hold, so samples copied
// first are copied under the very counters that place them (a window that
// reaches back to the oldest sample has no slack at all). A reader that
// cannot keep up gets CursorStep::Overtaken, which it reports as a response
// cut short, never as wrong samples; a reader that has handed nothing out
// yet may instead take its one retry (read_now): the window placed afresh
// and read in a single hold.
//
// The capture side never waits on a reader for more than one piece, and
// never does a reader's work: the check is by position against the total
// the push publishes, so nothing is recorded per reader. That is also what
// lets a reader follow the head (a live stream): its window's end may move
// up with the total between pieces, and the same check keeps it honest.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/app_error.h"
#include "core/result.h"
#include "core/stream_format.h"
#include "core/wall_time.h"
#include "ring/recorder.h"
#include "ring/window_placement.h"
#include "timeline/gap_record.h"

namespace auralith {

// A window as one lock hold placed it, with what the ring knew of it then.
struct PlacedWindow {
  WindowPlacement placement;
  RingCounters counters;  // of the hold that placed it
  std::optional<UnixNanos> start_time;
  std::optional<UnixNanos> end_time;
  std::vector<Gap> gaps;    // recorded gaps sharing samples with it, oldest first
  std::vector<Mark> marks;  // marks inside it, oldest first
  // The ring's bound on every stored magnitude at that hold (see
  // Recorder::peak_bound).
  float peak_bound = 0.0f;

  // Samples that lay after the window.
  uint64_t end_back() const { return counters.total_written - placement.end(); }
};

// Places `address` (see place_window) in one hold of the ring's lock.
// Unavailable ("recorder unavailable") for a poisoned holder.
template <RingSampleType S>
Result<PlacedWindow, WindowFailure> place_in_ring(SharedRecorder<S>& ring,
                                                  const WindowAddress& address,
                                                  const StreamFormat& format);

// A piece of the window, valid only during the visit (the lock is held).
template <RingSampleType S>
struct RingPiece {
  std::span<const S> samples;  // consecutive in the storage
  uint64_t offset = 0;         // of its first sample within the window
  uint64_t position = 0;       // of its first sample in the ring
  // The ring's block summary: lets a visitor take whole blocks at once.
  const PeakSummary<S>* summary = nullptr;
};

enum class CursorStep { Piece, End, Overtaken };

// The text of a response cut short because the writer overtook its reader.
AppError window_overtaken();

template <RingSampleType S>
class RingCursor {
 public:
  // `ring` outlives the cursor. Before the first piece and on the retry the
  // window is placed again as the same samples: the same count the same
  // distance behind the newest sample, or the same positions (for readers
  // that announced a length).
  RingCursor(SharedRecorder<S>& ring, PlacedWindow placed)
      : ring_(&ring), placed_(std::move(placed)) {}
  // Placed again by `address` itself, whose length may have changed since.
  RingCursor(SharedRecorder<S>& ring, PlacedWindow placed, WindowAddress address,
             const StreamFormat& format)
      : ring_(&ring), placed_(std::move(placed)), address_(std::move(address)), format_(format) {}

  // The window as last placed; changes only before the first piece and on
  // the retry.
  const PlacedWindow& window() const { return placed_; }
  const WindowPlacement& placement() const { return placed_.placement; }
  uint64_t offset() const { return off_; }
  uint64_t remaining() const { return placed_.placement.count - off_; }

  // The next piece, at most `max_samples` long, in a hold of its own.
  // `visit(const RingPiece<S>&)` returns how many of the piece's samples it
  // took (at least one). End once the window is through; Overtaken when the
  // writer reached the piece first; Unavailable for a poisoned holder; the
  // first call fails as place_window does when the window is no longer held.
  template <class Visit>
  Result<CursorStep, WindowFailure> next(uint64_t max_samples, Visit&& visit) {
    return step(max_samples, std::numeric_limits<uint64_t>::max(), visit);
  }

  // Reads the first `limit` samples (at most the window) now, as a reader
  // that has handed nothing out yet: piece by piece, calling
  // `prepare(offset, samples)` outside the lock before each hold; when the
  // writer overtakes them, once more from a window placed afresh, in a
  // single hold (prepare(0, limit) first). Even with a limit of 0 the window
  // is placed again, so it is known to be held.
  template <class Prepare, class Visit>
  Result<void, WindowFailure> read_now(uint64_t limit, uint64_t max_samples, Prepare&& prepare,
                                       Visit&& visit) {
    do {
      const uint64_t upto = std::min(limit, placed_.placement.count);
      prepare(off_, std::min(max_samples, upto - std::min(off_, upto)));
      auto stepped = step(max_samples, limit, visit);
      if (!stepped) return fail(std::move(stepped).error());
      if (*stepped == CursorStep::Overtaken) return retry(limit, prepare, visit);
      if (*stepped == CursorStep::End) break;
    } while (off_ < std::min(limit, placed_.placement.count));
    return {};
  }

 private:
  // Places the window again from the counters of `guard`'s hold, and
  // refreshes what goes with it.
  Result<void, WindowFailure> again(typename SharedRecorder<S>::Guard& guard);

  // Whether the writer, `total` samples in all by now, reached sample `off`.
  // It survives while at most capacity - end_back - count + off samples are
  // pushed after the placement; a window read oldest first is intact up to
  // its end when its first sample is. A saturated total no longer says how
  // far the writer went: count it as overtaken.
  bool overtaken(uint64_t total) const {
    const RingCounters& snap = placed_.counters;
    return total == std::numeric_limits<uint64_t>::max() ||
           total - snap.total_written >
               snap.capacity - placed_.end_back() - placed_.placement.count + off_;
  }

  template <class Visit>
  void visit_piece(const Recorder<S>& r, uint64_t max_samples, uint64_t upto, Visit& visit) {
    const uint64_t capacity = placed_.counters.capacity;
    const uint64_t index = (start_index_ + off_) % capacity;
    const uint64_t n = std::min({max_samples, upto - off_, capacity - index});
    const RingPiece<S> piece{std::span<const S>(r.samples() + index, n), off_,
                             placed_.placement.start + off_, &r.summary()};
    off_ += visit(piece);
  }

  // One piece of the window's first `limit` samples.
  template <class Visit>
  Result<CursorStep, WindowFailure> step(uint64_t max_samples, uint64_t limit, Visit& visit) {
    if (started_ && off_ >= std::min(limit, placed_.placement.count)) return CursorStep::End;
    if (started_) ring_->yield_to_waiters();
    auto guard = ring_->lock();
    if (guard.poisoned()) return fail(ring_unavailable());
    if (!started_) {
      if (auto placed = again(guard); !placed) return fail(std::move(placed).error());
      started_ = true;
      if (off_ >= std::min(limit, placed_.placement.count)) return CursorStep::End;
    } else if (overtaken(guard->total_written())) {
      return CursorStep::Overtaken;
    }
    visit_piece(*guard, max_samples, std::min(limit, placed_.placement.count), visit);
    return CursorStep::Piece;
  }

  template <class Prepare, class Visit>
  Result<void, WindowFailure> retry(uint64_t limit, Prepare& prepare, Visit& visit) {
    prepare(uint64_t{0}, std::min(limit, placed_.placement.count));
    auto guard = ring_->lock();
    if (guard.poisoned()) return fail(ring_unavailable());
    if (auto placed = again(guard); !placed) return fail(std::move(placed).error());
    off_ = 0;
    const uint64_t upto = std::min(limit, placed_.placement.count);
    while (off_ < upto) {
      visit_piece(*guard, std::numeric_limits<uint64_t>::max(), upto, visit);
    }
    return {};
  }

  SharedRecorder<S>* ring_;
  PlacedWindow placed_;
  std::optional<WindowAddress> address_;  // placed again by the address itself
  StreamFormat format_{};
  uint64_t start_index_ = 0;  // storage index of the window's first sample
  uint64_t off_ = 0;          // next sample of the window to visit
  bool started_ = false;
};

// The stored run of `count` samples from storage index `start` of a ring
// that no one writes any more (the final export, a ring file being
// recovered): oldest first, in pieces of at most `max_piece` samples
// consecutive in `storage`, as a cursor walks them, without a lock. Stops at
// the first failure of `each` and returns it.
template <RingSampleType S, class Each>
auto for_each_stored_piece(std::span<const S> storage, uint64_t start, uint64_t count,
                           uint64_t max_piece, Each&& each)
    -> decltype(each(std::span<const S>{})) {
  for (uint64_t off = 0; off < count;) {
    const uint64_t index = (start + off) % storage.size();
    const uint64_t n = std::min({max_piece, count - off, storage.size() - index});
    auto done = each(storage.subspan(index, n));
    if (!done.ok()) return done;
    off += n;
  }
  return {};
}

#define AURALITH_DECLARE_CURSOR_(S)                                     \
  extern template class RingCursor<S>;                                  \
  extern template Result<PlacedWindow, WindowFailure> place_in_ring<S>( \
      SharedRecorder<S>&, const WindowAddress&, const StreamFormat&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_CURSOR_)
#undef AURALITH_DECLARE_CURSOR_

}  // namespace auralith
