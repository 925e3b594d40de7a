#pragma once
// The JSON of marks: one mark as POST /marks answers it, and the array GET
// /marks answers. Labels are escaped so that no byte of one can end the
// string or reach a page as markup.

#include <span>
#include <string>
#include <string_view>

#include "timeline/mark_store.h"

namespace auralith {

// {"id":N,"position":P,"time":"RFC 3339" or null,"label":"…"}
std::string write_mark_json(const Mark& mark);

// [mark, …] in the order given.
std::string write_marks_json(std::span<const Mark> marks);

// `text` as a JSON string literal, quotes included: control characters,
// quotes, backslashes, '<', '>', '&', U+2028 and U+2029 as \u escapes.
std::string json_string(std::string_view text);

}  // namespace auralith
