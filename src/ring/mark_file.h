#pragma once
// The marks of a ring kept in a file, beside the ring file they belong to
// ("<ring file>.marks"), so that they outlive a killed process with the
// samples they point at. The ring file's own layout stays as it is: the
// marks change on a client's request rather than with every push, so they
// are rewritten whole, atomically (a temporary file renamed over the old
// one), in a little format of their own with its own CRC-32C.
//
// Layout, little-endian: "AURALITH-MARKS\n\0" (16 bytes), the layout version
// (u32, 2), the mark count (u32), the id the next mark gets (u64), then per
// mark its id (u64), position (u64), whether its time is known (u8), the time
// in Unix nanoseconds (i64), the label's length (u16) and bytes; last the
// CRC-32C (u32) of all before it. Version 1, without the next id, is still
// read: its next id follows the largest id it holds.
//
// The next id outlives the marks: a new run on the ring file carries it on
// (the file is rewritten empty with it, not removed), so an id a client was
// told of before a kill never names another mark after it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "timeline/mark_store.h"

namespace auralith {

// "<ring_path>.marks".
std::string mark_file_path(const std::string& ring_path);

// Replaces the file at `path` with one holding `marks` and `next_id`; none:
// the id after the largest of `marks`.
Status write_mark_file(const std::string& path, std::span<const Mark> marks,
                       std::optional<uint64_t> next_id = std::nullopt);

// What a marks file holds.
struct MarkFileContent {
  std::vector<Mark> marks;
  uint64_t next_id = 1;  // above every id in `marks`
};

// The content of the file at `path`; no marks and a next id of 1 when there
// is no such file. Fails for a file that is not a whole marks file of this
// layout (a torn or foreign file), naming the path.
Result<MarkFileContent> read_mark_file_content(const std::string& path);

// Its marks alone.
Result<std::vector<Mark>> read_mark_file(const std::string& path);

// The CRC-32C (Castagnoli) of `bytes`.
uint32_t marks_crc32c(std::span<const uint8_t> bytes);

}  // namespace auralith
