#pragma once
// Open-file limits for the API. Every connection is a descriptor; with the
// common soft limit of 1 024, a crowd of idle connections would leave none
// for the next client (or for the final save). So the soft limit is raised to
// the hard one at start, and the server keeps fewer connections than the
// limit allows, closing the idlest when a new one arrives at the cap.

#include <cstddef>
#include <cstdint>

namespace auralith {

// Raises the soft RLIMIT_NOFILE to the hard limit (as far as the kernel
// allows) and returns the soft limit in force afterwards.
uint64_t raise_descriptor_limit();

// Connections kept open at most under `descriptor_limit`: the limit less a
// reserve for the rest of the process (audio device, terminal, output file,
// the listener), never below 8, and at most 4 096 (each idle connection
// costs memory as well).
size_t connection_cap(uint64_t descriptor_limit);

}  // namespace auralith
