/*
 * Builds the JSON of marks by appending to strings. Each mark becomes one object in
 * write_mark_json, and both array writers join such objects with commas; the one for listed marks
 * reopens the object to add the clip's fields.
 */
#include "api/marks_document.h"

#include <fmt/format.h>

#include "core/wall_time.h"

namespace auralith {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 end a line in older JavaScript.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The mask 0xFE accepts both 0xA8 and 0xA9 as third byte, so E2 80 A9 gives 0x2028 + 1 and
      // is written as 2029.
      fmt::format_to(std::back_inserter(out), "\\u{:04x}",
                     0x2028 + (static_cast<unsigned char>(text[i + 2]) - 0xA8));
      // Passes the second and third byte, which the escape already covers; the loop itself steps
      // over the first.
      i += 2;
    } else if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", unsigned{c});
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string write_mark_json(const Mark& mark) {
  return fmt::format(R"({{"id":{},"position":{},"time":{},"label":{}}})", mark.id, mark.position,
                     mark.time ? "\"" + format_rfc3339_micros(*mark.time) + "\"" : "null",
                     json_string(mark.label));
}

std::string write_marks_json(std::span<const Mark> marks) {
  std::string out = "[";
  for (const Mark& m : marks) {
    // Anything beyond the opening bracket means an element came before.
    if (out.size() > 1) out += ',';
    out += write_mark_json(m);
  }
  out += ']';
  return out;
}

}  // namespace auralith

namespace auralith {

std::string write_marks_json(std::span<const ListedMark> marks) {
  std::string out = "[";
  for (const ListedMark& m : marks) {
    if (out.size() > 1) out += ',';
    out += write_mark_json(m.mark);
    if (m.clip) {
      // Takes off the brace that write_mark_json closed with; the format string below ends in a
      // new one.
      out.pop_back();
      out += fmt::format(R"(,"clip":{},"run":"{}","deletable":false}})", m.clip->clip,
                         m.clip->this_run ? "this" : "earlier");
    }
  }
  out += ']';
  return out;
}

}  // namespace auralith
