#include "serve/final_save.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/text.h"
#include "ring/export.h"

namespace auralith {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A name in `dir` that nothing holds yet: the rescue never replaces a file,
// not even an earlier rescue from the same second.
std::string free_name(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  for (int n = 2; exists(path) && n < 1000; ++n) {
    path = fmt::format("{}/{}-{}.wav", dir, name.substr(0, name.size() - 4), n);
  }
  return path;
}

}  // namespace

template <RingSampleType S>
SaveOutcome save_ring(const Recorder<S>& ring, const std::string& output, const StreamFormat& format,
                      const RescuePlaces& places, std::chrono::system_clock::time_point now,
                      std::span<const Mark> marks) {
  Status saved = write_full_ring<S>(ring, output, format, marks);
  if (saved.ok()) return {output, {}};
  if (ring.len() == 0) return {std::nullopt, std::move(saved)};

  const AppError& failure = saved.error();
  const std::string name = rescue_file_name(output, now);
  std::vector<std::string> tried;
  for (const std::string& dir : rescue_directories(places)) {
    if (OsStatus made = make_directories(dir); !made.ok()) {
      tried.push_back(fmt::format("{}: {}", lossy_utf8(dir), os_error_text(made.error())));
      continue;
    }
    std::string path = free_name(dir, name);
    Status rescued = write_full_wav<S>(ring, path, format, marks);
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
  report.add_cause(fmt::format("no rescue file could be written either ({})",
                               fmt::join(tried, "; ")));
  return {std::nullopt, fail(std::move(report))};
}

#define AURALITH_INSTANTIATE(S)                                                                \
  template SaveOutcome save_ring<S>(const Recorder<S>&, const std::string&, const StreamFormat&, \
                                    const RescuePlaces&, std::chrono::system_clock::time_point, \
                                    std::span<const Mark>);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
