#pragma once
// The marks of a ring kept in a file, beside the ring file they belong to
// ("<ring file>.marks"), so that they outlive a killed process with the
// samples they point at. The ring file's own layout stays as it is: the
// marks change on a client's request rather than with every push, so they
// are rewritten whole, atomically (a temporary file renamed over the old
// one), in a little format of their own with its own CRC-32C.
//
// Layout, little-endian: "AURALITH-MARKS\n\0" (16 bytes), the layout version
// (u32, 1), the mark count (u32), then per mark its id (u64), position (u64),
// whether its time is known (u8), the time in Unix nanoseconds (i64), the
// label's length (u16) and bytes; last the CRC-32C (u32) of all before it.

#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "timeline/mark_store.h"

namespace auralith {

// "<ring_path>.marks".
std::string mark_file_path(const std::string& ring_path);

// Replaces the file at `path` with one holding `marks`.
Status write_mark_file(const std::string& path, std::span<const Mark> marks);

// The marks in the file at `path`; none when there is no such file. Fails
// for a file that is not a whole marks file of this layout (a torn or foreign
// file), naming the path.
Result<std::vector<Mark>> read_mark_file(const std::string& path);

// The CRC-32C (Castagnoli) of `bytes`.
uint32_t marks_crc32c(std::span<const uint8_t> bytes);

}  // namespace auralith
