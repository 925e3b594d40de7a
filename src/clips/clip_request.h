#pragma once
// What a clip is: a window of the stream kept in a file of its own, asked for
// around now, around a mark, between two wall-clock times or by positions,
// and reaching into the future if asked. These value types travel between
// whoever asks for a clip (the API, the dashboard's key, a signal, the level
// trigger), the keeper that writes it and the documents that describe it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_error.h"
#include "core/decimal_seconds.h"
#include "core/wall_time.h"
#include "timeline/gap_record.h"
#include "timeline/mark_store.h"

namespace auralith {

// Who asked for a clip.
enum class ClipCause { Api, Key, Signal, Level, Mqtt };

// "api", "key", "signal", "level", "mqtt".
std::string_view clip_cause_word(ClipCause cause);
std::optional<ClipCause> clip_cause_from_word(std::string_view word);

// Seconds before and after the newest sample, or around a mark. `clamp`
// shortens a before-part longer than what the ring holds to what it holds
// (the dashboard's key and the signal) rather than refusing it.
struct ClipAround {
  DecimalSeconds before;
  DecimalSeconds after;
  std::optional<uint64_t> mark;
  bool clamp = false;
  bool operator==(const ClipAround&) const = default;
};
// Wall-clock times of the first sample and of the end; the end may lie in the
// future.
struct ClipBetween {
  UnixNanos from = 0;
  UnixNanos to = 0;
  bool operator==(const ClipBetween&) const = default;
};
// A first position and a sample count; the end may lie in the future.
struct ClipPositions {
  uint64_t start = 0;
  uint64_t count_samples = 0;
  bool operator==(const ClipPositions&) const = default;
};
using ClipSpan = std::variant<ClipAround, ClipBetween, ClipPositions>;

struct ClipRequest {
  ClipSpan span;
  std::string label;  // checked like a mark's label
  bool operator==(const ClipRequest&) const = default;
};

// Why a clip was not kept, with the status an HTTP answer gives it.
struct ClipFailure {
  enum class Kind { BadRequest, NotFound, OutOfRange, Unavailable };
  Kind kind;
  AppError error;
};

// A clip is pending until its file is complete, then saved; one whose file
// could not be written (a full disk, a folder gone) is failed, and stays
// listed with its reason rather than vanishing.
enum class ClipState { Pending, Saved, Failed };

// "pending", "saved", "failed".
std::string_view clip_state_word(ClipState state);

// A clip as the keeper knows it. `start` and `samples` are positions and
// interleaved samples of the run that recorded it.
struct ClipInfo {
  uint64_t id = 0;
  ClipState state = ClipState::Pending;
  ClipCause cause = ClipCause::Api;
  std::string label;
  uint64_t start = 0;
  uint64_t samples = 0;
  std::optional<UnixNanos> start_time;
  std::string path;  // the audio file, raw bytes
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  // Filled once saved: what lies inside, and whether the ring had lost part
  // of the window before it could be taken (a kill, a writer a ring behind).
  std::vector<Gap> gaps;
  std::vector<Mark> marks;
  bool cut_short = false;
  // A clip the level trigger kept: the first sample of the loud period.
  std::optional<uint64_t> loud_start;
  // A failed clip: why its file could not be written.
  std::string reason;

  uint64_t end() const { return start + samples; }
};

}  // namespace auralith
