#include "core/file_replacement.h"

#include <cerrno>
#include <ctime>
#include <random>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/write_all.h"

namespace auralith {

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Links in /proc/<pid>/fd lead to open files, pipes and sockets rather than
// to paths; only the kernel can follow them faithfully.
bool in_procfs(const std::string& dir) {
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

struct Placement {
  std::string target;
  bool replace = false;  // write a temporary beside `target`, rename over it
  bool exists = false;   // `target` is an existing regular file
  mode_t mode = 0;       // its permission bits
};

// Follows symbolic links the way an open would, to decide how to write.
Result<Placement, int> place(const std::string& path) {
  std::string cur = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return Placement{cur, true, false, 0};
      return fail(errno);
    }
    if (S_ISREG(st.st_mode)) return Placement{cur, true, true, st.st_mode & 0777};
    if (!S_ISLNK(st.st_mode)) return Placement{path, false, false, 0};
    if (in_procfs(dir_of(cur))) return Placement{path, false, false, 0};
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(cur.c_str(), link.data(), link.size());
    if (n < 0) return fail(errno);
    if (static_cast<size_t>(n) >= link.size()) return fail(ENAMETOOLONG);
    link.resize(static_cast<size_t>(n));
    cur = link.starts_with('/') ? link : dir_of(cur) + "/" + link;
  }
  return fail(ELOOP);
}

constexpr std::string_view kPartSuffix = ".part";
constexpr size_t kSuffixDigits = 8;
// A writer creates its temporary file, then locks it: an empty file younger
// than this may be one between the two steps.
constexpr time_t kFreshSeconds = 5;

// ".<name>.<8 lowercase hex digits>.part", as open_temporary_beside names them.
bool is_temporary_name(std::string_view name) {
  const size_t tail = 1 + kSuffixDigits + kPartSuffix.size();
  if (name.size() < 2 + tail || name[0] != '.' || !name.ends_with(kPartSuffix)) return false;
  const std::string_view digits = name.substr(name.size() - tail + 1, kSuffixDigits);
  if (name[name.size() - tail] != '.') return false;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

OsStatus sync_fd(int fd) {
  if (::fsync(fd) == 0) return {};
  // Pipes, sockets and some devices have nothing to sync.
  if (errno == EINVAL || errno == EROFS) return {};
  return fail(errno);
}

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

// Opens a fresh temporary file beside `target` (O_EXCL, under a random name);
// the errno of the last attempt when none could be made.
Result<std::pair<int, std::string>, int> open_temporary_beside(const std::string& target) {
  // Created with 0666 so that the umask (and any default ACL of the
  // directory) applies exactly as for a plain create.
  std::string prefix = fmt::format("{}/.{}.", dir_of(target), base_of(target).substr(0, 200));
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string name = prefix + random_suffix() + ".part";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      // Held for the file's whole life: how a cleaner tells it is in use.
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      return std::pair{fd, std::move(name)};
    }
    err = errno;
  }
  return fail(err);
}

OsStatus probe_existing(const std::string& target) {
  // A plain write would need the file to be writable; replacing it must not
  // get round that.
  int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (probe < 0) return fail(errno);
  ::close(probe);
  return {};
}

}  // namespace

OsStatus sync_parent_directory(const std::string& path) {
  int dir = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(errno);
  OsStatus synced = sync_fd(dir);
  ::close(dir);
  return synced;
}

std::vector<RemovedTemporary> remove_stale_temporaries(const std::string& dir) {
  std::vector<RemovedTemporary> removed;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return removed;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temporary_name(entry->d_name)) continue;
    const std::string path = (dir == "/" ? "" : dir) + "/" + entry->d_name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    const bool stale = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                       held.st_uid == ::geteuid() &&
                       !(held.st_size == 0 && now - held.st_mtime < kFreshSeconds) &&
                       ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       // Still the file under that name, now that it is ours.
                       ::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
                       named.st_dev == held.st_dev;
    if (stale && ::unlink(path.c_str()) == 0) {
      removed.push_back({path, static_cast<uint64_t>(held.st_size)});
    }
    ::close(fd);
  }
  ::closedir(listing);
  return removed;
}

OsStatus probe_file_replacement(const std::string& path) {
  if (path.empty()) return fail(ENOENT);
  Result<Placement, int> placed = place(path);
  if (!placed.ok()) return fail(placed.error());
  const Placement& p = *placed;
  if (!p.replace) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (::access(path.c_str(), W_OK) != 0) return fail(errno);
    return {};
  }
  if (p.exists) {
    if (OsStatus s = probe_existing(p.target); !s.ok()) return s;
  }
  auto temp = open_temporary_beside(p.target);
  if (!temp.ok()) {
    // As open(): an existing writable file is then written in place.
    if (p.exists && (temp.error() == EACCES || temp.error() == EPERM)) return {};
    return fail(temp.error());
  }
  auto [fd, name] = std::move(*temp);
  static const uint8_t kBlock[4096] = {};
  OsStatus wrote = write_all(fd, kBlock);
  int close_err = ::close(fd) != 0 && errno != EINTR ? errno : 0;
  ::unlink(name.c_str());
  if (!wrote.ok()) return wrote;
  if (close_err != 0) return fail(close_err);
  return {};
}

FileReplacement::FileReplacement(std::string path) : path_(std::move(path)) {}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

OsStatus FileReplacement::open_direct(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0) return fail(errno);
  return {};
}

OsStatus FileReplacement::open() {
  if (path_.empty()) return fail(ENOENT);
  Result<Placement, int> placed = place(path_);
  if (!placed.ok()) return fail(placed.error());
  const Placement& p = *placed;
  if (!p.replace) return open_direct(path_);

  if (p.exists) {
    if (OsStatus s = probe_existing(p.target); !s.ok()) return s;
  }

  auto temp = open_temporary_beside(p.target);
  if (!temp.ok()) {
    // A writable file in a directory we may not add to: write it in place,
    // as a plain write would.
    if (p.exists && (temp.error() == EACCES || temp.error() == EPERM)) {
      return open_direct(p.target);
    }
    return fail(temp.error());
  }
  fd_ = temp->first;
  temp_ = std::move(temp->second);
  target_ = p.target;
  if (p.exists && ::fchmod(fd_, p.mode) != 0) {
    int e = errno;
    discard();
    return fail(e);
  }
  return {};
}

OsStatus FileReplacement::write(std::span<const uint8_t> bytes) { return write_all(fd_, bytes); }

OsStatus FileReplacement::commit() {
  // The bytes reach the disk before the name does: a rename that outlives a
  // power cut must never point at a file whose blocks did not.
  if (fd_ >= 0) {
    if (OsStatus synced = sync_fd(fd_); !synced.ok()) {
      discard();
      return synced;
    }
  }
  if (temp_.empty()) {
    int fd = std::exchange(fd_, -1);
    // After EINTR the descriptor is gone on Linux and the data was handed over.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(errno);
    return {};
  }
  // Renamed while still open, so the lock that tells a cleaner the file is
  // in use holds until the temporary name is gone.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int e = errno;
    discard();
    return fail(e);
  }
  temp_.clear();
  // The bytes are on the disk already: a close can report nothing new.
  ::close(std::exchange(fd_, -1));
  // The new name itself, so the caller may now let go of any other copy.
  return sync_parent_directory(target_);
}

}  // namespace auralith
