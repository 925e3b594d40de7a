#pragma once
// Marks: labelled points in the stream ("the door slammed here"), kept beside
// the samples they point at. A mark lives exactly as long as the ring holds
// its position; every file written from the ring carries the marks inside
// its window (see wav_cues.h).
//
// The store sits in the ring's shared holder and is guarded by the ring's own
// lock, so a mark is placed, and a window's marks are collected, in the very
// hold that judges the positions. Marks the ring no longer holds are dropped
// whenever the store is touched, never by the capture side, whose pushes stay
// as cheap as they are.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wall_time.h"

namespace auralith {

struct Mark {
  uint64_t id = 0;
  uint64_t position = 0;          // of the frame's first sample
  std::optional<UnixNanos> time;  // by the ring's sample clock, when known
  std::string label;              // UTF-8, at most kMaxMarkLabelBytes

  bool operator==(const Mark&) const = default;
};

inline constexpr size_t kMaxMarkLabelBytes = 200;
// Bounds the store (and the ring file's mark area) whatever clients send.
inline constexpr size_t kMaxMarks = 4096;

class MarkStore {
 public:
  // Adds a mark at `position` with the next id. Marks are kept by position,
  // then id. Nothing (and nothing added) when kMaxMarks are held.
  std::optional<Mark> add(uint64_t position, std::optional<UnixNanos> time, std::string label);
  // Puts back a mark kept elsewhere (the ring file), keeping its id; later
  // ids follow the largest one seen.
  void restore(Mark mark);
  // Ids from here on are `next` or later: an earlier run's ids are never
  // given again.
  void continue_ids_from(uint64_t next) { next_id_ = std::max(next_id_, next); }
  // The id the next mark gets.
  uint64_t next_id() const { return next_id_; }
  bool remove(uint64_t id);
  // Drops the marks before `oldest`, the oldest position the ring holds.
  void forget_before(uint64_t oldest);

  // Marks at positions [start, end), oldest first.
  std::vector<Mark> within(uint64_t start, uint64_t end) const;
  const std::vector<Mark>& all() const { return marks_; }
  // Bumped by every change: tells a copy kept elsewhere whether it is stale.
  uint64_t version() const { return version_; }

 private:
  std::vector<Mark> marks_;  // by position, then id
  uint64_t next_id_ = 1;
  uint64_t version_ = 0;
};

// Whether `label` may name a mark: valid UTF-8 of at most kMaxMarkLabelBytes
// bytes with no control characters (which would break lines in logs and
// terminals). Empty is fine. A sentence saying why not, or nothing.
std::optional<std::string> check_mark_label(std::string_view label);

}  // namespace auralith
