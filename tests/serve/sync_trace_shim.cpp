// Loaded into the built program with LD_PRELOAD by the durability tests: it
// records, in order, every call that decides whether a file survives a power
// cut (fsync, fdatasync, msync, rename, unlink, pwrite, ftruncate) to the
// file named by AURALITH_SYNC_TRACE, one line each: "<call> <path> [<offset
// or size>]" ("rename <from> <to>"; "msync <path> <offset> <length>", the
// mapped range as offsets of the file it maps, found in /proc/self/maps);
// paths are absolute. With AURALITH_SYNC_TRACE_KILL=<call>:<text> it also
// sends the process SIGTERM the first time that call meets a path containing
// <text>, so a test can stop a run at an exact point of its work.
//
// It calls nothing that could re-enter it and writes each line with one
// write(2) on an O_APPEND descriptor, so threads' lines never mix.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_killed{false};

void path_of(int fd, char* out, size_t size) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, out, size - 1);
  out[n < 0 ? 0 : n] = '\0';
}

void maybe_kill(const char* call, const char* path) {
  const char* rule = std::getenv("AURALITH_SYNC_TRACE_KILL");
  if (rule == nullptr || g_killed.load()) return;
  const char* colon = std::strchr(rule, ':');
  if (colon == nullptr || std::strncmp(rule, call, static_cast<size_t>(colon - rule)) != 0 ||
      std::strlen(call) != static_cast<size_t>(colon - rule) ||
      std::strstr(path, colon + 1) == nullptr) {
    return;
  }
  if (!g_killed.exchange(true)) ::kill(::getpid(), SIGTERM);
}

void record(const char* call, const char* path, const char* extra) {
  maybe_kill(call, path);
  const char* log = std::getenv("AURALITH_SYNC_TRACE");
  if (log == nullptr) return;
  char line[2 * 4096 + 64];
  int n = std::snprintf(line, sizeof line, "%s %s%s%s\n", call, path, extra[0] ? " " : "", extra);
  if (n <= 0) return;
  int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line,
                 static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  ::close(fd);
}

void record_fd(const char* call, int fd, long long number, bool with_number) {
  char path[4096];
  path_of(fd, path, sizeof path);
  char extra[32] = "";
  if (with_number) std::snprintf(extra, sizeof extra, "%lld", number);
  record(call, path, extra);
}

// The file a mapping at `address` shows, and the offset in it, from
// /proc/self/maps; false for an address in no file's mapping.
bool mapped_file_of(uintptr_t address, char* path, size_t size, unsigned long long& offset) {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  char line[4096 + 256];
  size_t used = 0;
  bool found = false;
  for (ssize_t n; !found && (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (chunk[i] != '\n') {
        if (used + 1 < sizeof line) line[used++] = chunk[i];
        continue;
      }
      line[used] = '\0';
      used = 0;
      unsigned long long start = 0;
      unsigned long long end = 0;
      unsigned long long at = 0;
      int name = 0;
      // start-end perms offset dev inode path
      if (std::sscanf(line, "%llx-%llx %*s %llx %*s %*s %n", &start, &end, &at, &name) < 3 ||
          address < start || address >= end || name == 0 || line[name] != '/') {
        continue;
      }
      std::snprintf(path, size, "%s", line + name);
      offset = at + (address - start);
      found = true;
    }
  }
  ::close(fd);
  return found;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
  record_fd("fsync", fd, 0, false);
  return next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  record_fd("fdatasync", fd, 0, false);
  return next<int (*)(int)>("fdatasync")(fd);
}

int unlink(const char* path) {
  char cwd[4096];
  if (path[0] != '/' && ::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  const char* p = path;
  while (p[0] == '.' && p[1] == '/') p += 2;
  char full[2 * 4096 + 2];
  std::snprintf(full, sizeof full, "%s%s%s", p[0] == '/' ? "" : cwd, p[0] == '/' ? "" : "/", p);
  record("unlink", full, "");
  return next<int (*)(const char*)>("unlink")(path);
}

int rename(const char* from_path, const char* to_path) {
  const char* from = from_path;
  const char* to = to_path;
  char paths[2 * 4096 + 2];
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  // Both as absolute paths, as the descriptors' paths are.
  while (from[0] == '.' && from[1] == '/') from += 2;
  while (to[0] == '.' && to[1] == '/') to += 2;
  std::snprintf(paths, sizeof paths, "%s%s%s", from[0] == '/' ? "" : cwd, from[0] == '/' ? "" : "/",
                from);
  char target[4096 + 2];
  std::snprintf(target, sizeof target, "%s%s%s", to[0] == '/' ? "" : cwd, to[0] == '/' ? "" : "/",
                to);
  record("rename", paths, target);
  return next<int (*)(const char*, const char*)>("rename")(from_path, to_path);
}

int msync(void* address, size_t length, int flags) {
  char path[4096];
  unsigned long long offset = 0;
  if (mapped_file_of(reinterpret_cast<uintptr_t>(address), path, sizeof path, offset)) {
    char extra[64];
    std::snprintf(extra, sizeof extra, "%llu %zu", offset, length);
    record("msync", path, extra);
  }
  return next<int (*)(void*, size_t, int)>("msync")(address, length, flags);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  record_fd("pwrite", fd, offset, true);
  return next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  record_fd("pwrite", fd, offset, true);
  return next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(fd, buf, count, offset);
}

int ftruncate(int fd, off_t length) {
  record_fd("ftruncate", fd, length, true);
  return next<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off_t length) {
  record_fd("ftruncate", fd, length, true);
  return next<int (*)(int, off_t)>("ftruncate64")(fd, length);
}

}  // extern "C"
