/*
 * Measures the room for a ring, either physical memory or file system space, and compares it with
 * the bytes the ring needs. The room carries the ring file's path, empty for memory, and that
 * alone picks the wording of the refusal. Measuring and comparing are separate, so the comparison
 * works on any figures given to it.
 */
#include "serve/ring_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "core/text.h"

namespace auralith {

namespace {

// "5000", "0.5", "1e+09": whole numbers without a decimal point.
std::string minutes_text(float minutes) {
  // 90.0 prints as "90"; 0.5, infinity and not-a-number fall through to the default format.
  if (std::isfinite(minutes) && minutes == std::floor(minutes) && minutes < 1e12f) {
    return fmt::format("{:.0f}", minutes);
  }
  return fmt::format("{}", minutes);
}

// The directory a file at `path` is in.
std::string directory_of(const std::string& path) {
  // "ring.bin" gives ".", "/ring.bin" gives "/", and "/data/ring.bin" gives "/data".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// 57600000000 bytes is divided three times and gives "57.6 GB". The unit bound keeps the index
// inside the table.
std::string decimal_size(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1000) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  value /= 1000.0;
  // Rounded as printed: 999.96 kB shows as 1.0 MB, not 1000.0 kB.
  while (unit + 1 < std::size(kUnits) && value >= 999.95) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

Status check_ring_fits(const RingRequest& ring, const RingRoom& room) {
  // A ring exactly as large as its room still fits.
  if (ring.ring_bytes <= room.bytes) return {};
  std::string need =
      fmt::format("a {}-minute ring of {}ch / {} Hz / {} needs {}", minutes_text(ring.ring_minutes),
                  ring.format.channels, ring.format.sample_rate, ring.format_label,
                  decimal_size(ring.ring_bytes));
  if (room.file_system_of.empty()) {
    return fail(
        AppError(fmt::format("{}; this machine has {} of memory: use a shorter ring or --ring-file",
                             need, decimal_size(room.bytes))));
  }
  return fail(AppError(fmt::format(
      "{}; the file system of {} has {} free: use a shorter ring or a ring file on a larger disk",
      need, room.file_system_of, decimal_size(room.bytes))));
}

Result<RingRoom> room_for(const RingRequest& ring) {
  if (!ring.ring_file) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it cannot tell, which would become a huge size once cast to
    // unsigned.
    if (pages <= 0 || page_size <= 0) {
      return fail(AppError("cannot tell this machine's memory size"));
    }
    return RingRoom{static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size), {}};
  }
  const std::string& path = *ring.ring_file;
  struct statvfs fs {};
  if (::statvfs(directory_of(path).c_str(), &fs) != 0) {
    return fail(
        AppError::from_errno(errno).context("cannot tell the free space for the ring file"));
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so space reserved
  // for root is left out.
  uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    // st_blocks counts 512-byte units actually allocated, so the holes of a sparse file add
    // nothing.
    free_bytes += static_cast<uint64_t>(existing.st_blocks) * 512;
  }
  return RingRoom{free_bytes, lossy_utf8(path)};
}

Status check_ring_room(const RingRequest& ring) {
  Result<RingRoom> room = room_for(ring);
  if (!room) return {};
  return check_ring_fits(ring, *room);
}

}  // namespace auralith
