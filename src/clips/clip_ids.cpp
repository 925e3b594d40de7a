/*
 * Keeps one decimal number in a small text file, and treats a missing, unreadable or malformed
 * file alike as holding no value.
 */
#include "clips/clip_ids.h"

#include <string_view>

#include <fmt/format.h>

#include "clips/clip_document.h"
#include "core/unsigned_decimal.h"

namespace auralith {

std::string next_clip_id_path(const std::string& dir) { return dir + "/.next-clip-id"; }

std::optional<uint64_t> read_next_clip_id(const std::string& dir) {
  auto text = read_text_file(next_clip_id_path(dir));
  if (!text || !*text) return std::nullopt;
  std::string_view digits = **text;
  // Removes the newline write_next_clip_id adds, so "42\n" is parsed as "42".
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  auto next = parse_unsigned_decimal(digits);
  if (!next) return std::nullopt;
  return *next;
}

Status write_next_clip_id(const std::string& dir, uint64_t next) {
  return write_private_text_file(next_clip_id_path(dir), fmt::format("{}\n", next));
}

}  // namespace auralith
