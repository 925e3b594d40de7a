#pragma once
// The JSON of marks: one mark as POST /marks answers it, and the array GET
// /marks answers. Labels are escaped so that no byte of one can end the
// string or reach a page as markup.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "timeline/mark_store.h"

namespace auralith {

// {"id":N,"position":P,"time":"RFC 3339" or null,"label":"…"}
std::string write_mark_json(const Mark& mark);

// [mark, …] in the order given.
std::string write_marks_json(std::span<const Mark> marks);

// The saved clip that holds a mark the ring no longer does. Its id and
// position are those of the run that kept the clip, this one or an earlier
// one, so the pair (clip, run) names it; only the clip's files hold it, and
// it cannot be deleted on its own.
struct MarkInClip {
  uint64_t clip = 0;
  bool this_run = false;
};

// A mark GET /marks lists: the ring's own, or one a clip alone holds.
struct ListedMark {
  Mark mark;
  std::optional<MarkInClip> clip;
};

// [mark, …] in the order given: a ring's mark as write_mark_json writes it,
// one a clip alone holds with three fields more,
// ,"clip":C,"run":"this" or "earlier","deletable":false before its "}".
std::string write_marks_json(std::span<const ListedMark> marks);

// `text` as a JSON string literal, quotes included: control characters,
// quotes, backslashes, '<', '>', '&', U+2028 and U+2029 as \u escapes.
std::string json_string(std::string_view text);

}  // namespace auralith
