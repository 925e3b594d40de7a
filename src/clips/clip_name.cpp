/*
 * Builds the names clip files get and judges the folders they go in. A name starts as a stem made
 * from a time and a cleaned label, and is then probed against the disk and the caller's own list
 * until a free one is found. The folder is checked without being touched, and made later by a
 * separate call, so both report trouble through the same error. No state is kept between calls.
 */
#include "clips/clip_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "core/text.h"

namespace auralith {

namespace {

bool safe_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Uses lstat, so a dangling symlink counts as a taken name. Errors other than ENOENT count as
// taken too: a name that cannot be looked at is not handed out.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::string safe_clip_label(std::string_view label) {
  std::string out;
  bool replaced = false;
  for (unsigned char c : label) {
    if (out.size() >= kMaxClipNameLabel) break;
    if (safe_byte(c)) {
      // The '_' is written only once a safe byte follows, so runs at either end leave nothing:
      // "../../x" gives "x" and "a//b" gives "a_b".
      if (replaced && !out.empty()) out += '_';
      replaced = false;
      out += static_cast<char>(c);
    } else {
      replaced = true;
    }
  }
  // One pass can add two bytes, '_' and the character, taking 63 to 65.
  if (out.size() > kMaxClipNameLabel) out.resize(kMaxClipNameLabel);
  const size_t first = out.find_first_not_of("-_");
  if (first == std::string::npos) return "clip";
  return out.substr(first, out.find_last_not_of("-_") - first + 1);
}

std::string clip_stem(UnixNanos time, std::string_view label) {
  // Division rounds toward zero, so a time before 1970 with a fraction steps one second back: -1
  // ns belongs to second -1, not 0.
  const std::time_t seconds =
      static_cast<std::time_t>(time / 1'000'000'000 - (time % 1'000'000'000 < 0 ? 1 : 0));
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return fmt::format("{}-{}", stamp, safe_clip_label(label));
}

Result<std::string> unused_clip_base(const std::string& dir, const std::string& stem,
                                     std::string_view ext,
                                     const std::function<bool(const std::string&)>& taken) {
  for (int n = 1; n <= 1000; ++n) {
    std::string base =
        n == 1 ? fmt::format("{}/{}", dir, stem) : fmt::format("{}/{}-{}", dir, stem, n);
    const std::string audio = fmt::format("{}.{}", base, ext);
    // Audio and sidecar share the base, so both names must be free. `taken` lets the caller hold
    // back names not yet on disk; an empty function is skipped.
    if (exists(audio) || exists(base + ".json") || (taken && taken(audio))) continue;
    return base;
  }
  return fail(
      AppError(fmt::format("no free name for a clip named {} in {}", stem, lossy_utf8(dir))));
}

std::optional<std::string> default_clips_dir() {
  // A relative XDG_DATA_HOME is ignored and HOME is tried instead.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return std::string(data) + "/auralith/clips";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.local/share/auralith/clips";
  }
  return std::nullopt;
}

namespace {

Failure<AppError> unusable(const std::string& dir, int err) {
  return fail(AppError::from_errno(err).context(
      fmt::format("the clips folder {} cannot be used", lossy_utf8(dir))));
}

}  // namespace

Status check_clips_dir(const std::string& dir) {
  if (dir.empty()) return unusable(dir, ENOENT);
  std::string at = dir;
  // Climbs until something exists: for "/data/a/b" with only "/data" there, "/data" must be a
  // writable, searchable folder.
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return unusable(dir, ENOTDIR);
      if (::access(at.c_str(), W_OK | X_OK) != 0) return unusable(dir, errno);
      return {};
    }
    if (errno != ENOENT) return unusable(dir, errno);
    // Missing: the folder above must let it be made.
    const size_t slash = at.find_last_of('/', at.size() > 1 ? at.size() - 2 : 0);
    if (slash == std::string::npos) {
      at = ".";
    } else {
      at = slash == 0 ? "/" : at.substr(0, slash);
    }
  }
}

bool clip_path_inside(const std::string& path, const std::string& dir) {
  namespace fs = std::filesystem;
  if (path.empty() || dir.empty()) return false;
  std::error_code ec;
  const fs::path file = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) return false;
  const fs::path folder = fs::absolute(fs::path(dir), ec).lexically_normal();
  if (ec) return false;
  const std::string name = file.filename().string();
  // Also turns away a bare ".flac", which has an extension but no name.
  if (name.empty() || name[0] == '.') return false;
  if (!name.ends_with(".flac") && !name.ends_with(".wav")) return false;
  // "a/b/" and "a/b" are one folder.
  const fs::path parent = file.parent_path();
  const fs::path want = folder.has_filename() ? folder : folder.parent_path();
  return parent == want;
}

Status make_clips_dir(const std::string& dir) {
  if (dir.empty()) return unusable(dir, ENOENT);
  // Each missing parent in turn, as mkdir -p does.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    // EEXIST is also what a plain file gives, hence the folder test after the loop.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return unusable(dir, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return unusable(dir, errno);
  if (!S_ISDIR(st.st_mode)) return unusable(dir, ENOTDIR);
  return {};
}

}  // namespace auralith
