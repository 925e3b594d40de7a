#pragma once
// The next clip id, kept in the clips folder (".next-clip-id", a decimal
// number and a newline) before any clip with an id below it is answered. A
// clip's id names it to clients for good, so no id is given twice: not after
// a kill that left no ring file and so no record of the clip, and not after
// the newest clips were deleted. A run starts from the largest of this
// value and one past every id its sidecars name.

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace auralith {

// "<dir>/.next-clip-id".
std::string next_clip_id_path(const std::string& dir);

// The value kept in `dir`; none when there is none, or it is not a number
// (then the sidecars alone say which ids were given).
std::optional<uint64_t> read_next_clip_id(const std::string& dir);

// Keeps `next` in `dir` durably. Fails with "failed to write PATH: …".
Status write_next_clip_id(const std::string& dir, uint64_t next);

}  // namespace auralith
