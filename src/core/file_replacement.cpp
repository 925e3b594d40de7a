#include "core/file_replacement.h"

#include <cerrno>
#include <random>
#include <utility>

#include <fcntl.h>
#include <linux/magic.h>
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
  bool replace = false;    // write a temporary beside `target`, rename over it
  bool exists = false;     // `target` is an existing regular file
  mode_t mode = 0;         // its permission bits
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
    if (fd >= 0) return std::pair{fd, std::move(name)};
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
  int fd = fd_;
  fd_ = -1;
  // After EINTR the descriptor is gone on Linux and the data was handed over.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    int e = errno;
    discard();
    return fail(e);
  }
  if (temp_.empty()) return {};
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int e = errno;
    discard();
    return fail(e);
  }
  temp_.clear();
  return {};
}

}  // namespace auralith
