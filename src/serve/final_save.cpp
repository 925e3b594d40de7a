#include "serve/final_save.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"
#include "readers/export.h"

namespace auralith {

namespace {

// Claims a name in `dir` that nothing holds yet by creating it empty and
// private (0600: a recording in a shared temporary directory is nobody
// else's); the WAV written over it keeps that mode. The rescue never
// replaces a file, not even an earlier rescue from the same second.
Result<std::string, int> claim_name(const std::string& dir, const std::string& name) {
  for (int n = 1;; ++n) {
    std::string path = n == 1
                           ? dir + "/" + name
                           : fmt::format("{}/{}-{}.wav", dir, name.substr(0, name.size() - 4), n);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST || n >= 1000) return fail(errno);
  }
}

// Takes a claimed name back, as long as nothing was written to it.
void release_name(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    ::unlink(path.c_str());
  }
}

// While it lives, the soft file size limit stands at the hard one. A save
// that met the soft limit (SIGXFSZ is ignored, so it fails with EFBIG) gets
// its rescue written under the limit the system enforces, not the one the
// process chose for itself.
class RaisedFileSizeLimit {
 public:
  RaisedFileSizeLimit() {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0 || saved_.rlim_cur == saved_.rlim_max) return;
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    raised_ = ::setrlimit(RLIMIT_FSIZE, &raised) == 0;
  }
  ~RaisedFileSizeLimit() {
    if (raised_) ::setrlimit(RLIMIT_FSIZE, &saved_);
  }
  RaisedFileSizeLimit(const RaisedFileSizeLimit&) = delete;
  RaisedFileSizeLimit& operator=(const RaisedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  bool raised_ = false;
};

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> remove_stale_save_files(const std::string& output,
                                                 const RescuePlaces& places) {
  std::vector<std::string> dirs = {dir_of(output)};
  for (std::string& dir : rescue_directories(places)) dirs.push_back(std::move(dir));
  std::vector<std::string> lines;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (std::find(dirs.begin(), dirs.begin() + static_cast<ptrdiff_t>(i), dirs[i]) !=
        dirs.begin() + static_cast<ptrdiff_t>(i)) {
      continue;
    }
    for (const RemovedTemporary& gone : remove_stale_temporaries(dirs[i])) {
      lines.push_back(fmt::format("removed {} ({} bytes), left by a save that did not finish",
                                  lossy_utf8(gone.path), gone.bytes));
    }
  }
  return lines;
}

template <RingSampleType S>
SaveOutcome save_ring(const Recorder<S>& ring, const std::string& output,
                      const StreamFormat& format, const RescuePlaces& places,
                      std::chrono::system_clock::time_point now, std::span<const Mark> marks) {
  Status saved = write_full_ring<S>(ring, output, format, marks);
  if (saved.ok()) return {output, {}};
  if (ring.len() == 0) return {std::nullopt, std::move(saved)};

  const AppError& failure = saved.error();
  const std::string name = rescue_file_name(output, now);
  std::vector<std::string> tried;
  RaisedFileSizeLimit limit;
  for (const std::string& dir : rescue_directories(places)) {
    if (OsStatus made = make_directories(dir); !made.ok()) {
      tried.push_back(fmt::format("{}: {}", lossy_utf8(dir), os_error_text(made.error())));
      continue;
    }
    Result<std::string, int> claimed = claim_name(dir, name);
    if (!claimed.ok()) {
      tried.push_back(fmt::format("{}: {}", lossy_utf8(dir), os_error_text(claimed.error())));
      continue;
    }
    const std::string& path = *claimed;
    Status rescued = write_full_wav<S>(ring, path, format, marks);
    if (!rescued.ok()) release_name(path);
    if (rescued.ok()) {
      return {path, fail(AppError(fmt::format("{}; the recording was saved to {} instead",
                                              failure.message(), lossy_utf8(path)),
                                  failure.causes()))};
    }
    const auto& causes = rescued.error().causes();
    tried.push_back(fmt::format("{}: {}", lossy_utf8(path),
                                causes.empty() ? rescued.error().message() : causes.back()));
  }
  AppError report = failure;
  report.add_cause(
      fmt::format("no rescue file could be written either ({})", fmt::join(tried, "; ")));
  return {std::nullopt, fail(std::move(report))};
}

#define AURALITH_INSTANTIATE(S)                                                                  \
  template SaveOutcome save_ring<S>(const Recorder<S>&, const std::string&, const StreamFormat&, \
                                    const RescuePlaces&, std::chrono::system_clock::time_point,  \
                                    std::span<const Mark>);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
