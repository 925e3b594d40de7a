/*
 * Raises the process's soft limit on open files and derives from a limit how many connections may
 * stay open.
 */
#include "api/descriptor_limit.h"

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>

namespace auralith {

namespace {
constexpr uint64_t kReserve = 64;
constexpr uint64_t kFloor = 8;
constexpr uint64_t kCeiling = 4096;
// The kernel refuses soft limits above this even when the hard one is
// "unlimited".
constexpr const char* kNrOpen = "/proc/sys/fs/nr_open";
}  // namespace

uint64_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    if (raised.rlim_max == RLIM_INFINITY) {
      // Stands in for the kernel's ceiling when the file cannot be opened or parsed.
      unsigned long nr_open = 1 << 20;
      if (FILE* f = std::fopen(kNrOpen, "re")) {
        if (std::fscanf(f, "%lu", &nr_open) != 1) nr_open = 1 << 20;
        std::fclose(f);
      }
      raised.rlim_cur = nr_open;
    } else {
      raised.rlim_cur = raised.rlim_max;
    }
    // If the kernel refuses, `lim` keeps the old values, so the limit returned is still the one in
    // force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

// A limit of 1024 gives 960, 50 gives 8 and 65536 gives 4096. The test before subtracting keeps
// the unsigned difference from wrapping.
size_t connection_cap(uint64_t descriptor_limit) {
  const uint64_t room = descriptor_limit > kReserve ? descriptor_limit - kReserve : 0;
  return static_cast<size_t>(std::clamp(room, kFloor, kCeiling));
}

}  // namespace auralith
