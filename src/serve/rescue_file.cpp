/*
 * Turns the environment into an ordered list of candidate directories, derives a file name from
 * the output path and the UTC time, and creates a directory with its parents. The steps share no
 * state; only the first reads the environment, and only the last touches the file system.
 */
#include "serve/rescue_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>

#include <fmt/format.h>

namespace auralith {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so an empty TMPDIR leads to /tmp.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// "/home/a//" becomes "/home/a", but a lone "/" is kept.
std::string without_trailing_slashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

RescuePlaces rescue_places_from_environment() {
  return {env("XDG_STATE_HOME"), env("HOME"), env("TMPDIR")};
}

std::vector<std::string> rescue_directories(const RescuePlaces& places) {
  std::vector<std::string> dirs;
  // With XDG_STATE_HOME=/home/a/.local/state and HOME=/home/a the first two candidates are the
  // same path, and the second is dropped.
  auto add = [&dirs](std::string dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  if (places.xdg_state_home && places.xdg_state_home->starts_with('/')) {
    add(without_trailing_slashes(*places.xdg_state_home) + "/auralith");
  }
  if (places.home && !places.home->empty()) {
    add(without_trailing_slashes(*places.home) + "/.local/state/auralith");
  }
  add(places.tmpdir ? without_trailing_slashes(*places.tmpdir) : "/tmp");
  return dirs;
}

std::string rescue_file_name(std::string_view output, std::chrono::system_clock::time_point when) {
  std::string_view base =
      output.substr(output.rfind('/') == std::string_view::npos ? 0 : output.rfind('/') + 1);
  if (base.size() > 4 && base.substr(base.size() - 4) == ".wav") base.remove_suffix(4);
  // An output ending in a slash leaves an empty base, which would start the name with a dash.
  if (base.empty() || base == "." || base == "..") base = "capture";
  // Keep the name well below the file name limit whatever the output was.
  if (base.size() > 150) base = base.substr(0, 150);

  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return fmt::format("{}-rescued-{}.wav", base, stamp);
}

OsStatus make_directories(const std::string& dir) {
  if (dir.empty()) return fail(ENOENT);
  // The search starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b".
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = slash == std::string::npos ? dir : dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
    if (slash == std::string::npos) break;
  }
  // EEXIST is also what mkdir gives for a plain file, so the final path is checked to be a
  // directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errno);
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  return {};
}

}  // namespace auralith
