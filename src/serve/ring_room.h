#pragma once
// Whether this machine has room for the ring asked for, checked before
// anything is recorded: a ring kept in memory must fit the machine's memory,
// a ring file the free space of the file system that holds it. A ring that
// cannot fit would otherwise fail part-way into the start (or, as pages fill,
// part-way into the recording) with an allocation failure that says nothing
// about the option that caused it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/stream_format.h"

namespace auralith {

// The ring asked for, as the refusal names it.
struct RingRequest {
  float ring_minutes = 0;
  StreamFormat format;
  std::string format_label;  // the ring's sample type: "f32", "i16" or "u16"
  uint64_t ring_bytes = 0;
  std::optional<std::string> ring_file;  // raw argument bytes; none: memory
};

// Where the ring would live and how much room it has there.
struct RingRoom {
  uint64_t bytes = 0;
  // Empty: the machine's memory; otherwise the ring file's path as the
  // refusal shows it.
  std::string file_system_of;
};

// "57.6 GB": decimal units (B, kB, MB, GB, TB, PB, EB), one decimal past B.
std::string decimal_size(uint64_t bytes);

// Fails when the ring does not fit its room, with "a {minutes}-minute ring of
// {ch}ch / {rate} Hz / {type} needs {size}; this machine has {size} of
// memory: use a shorter ring or --ring-file", or for a ring file "...; the
// file system of {path} has {size} free: use a shorter ring or a ring file on
// a larger disk".
Status check_ring_fits(const RingRequest& ring, const RingRoom& room);

// The room the machine offers this ring: its physical memory, or the free
// space where the ring file is (plus what an existing ring file there
// already takes, since it is made over in place).
Result<RingRoom> room_for(const RingRequest& ring);

// Both: the refusal when the ring does not fit, success otherwise. A room
// that cannot be measured is no reason to refuse.
Status check_ring_room(const RingRequest& ring);

}  // namespace auralith
