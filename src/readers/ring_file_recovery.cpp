#include "readers/ring_file_recovery.h"

#include <cerrno>
#include <ctime>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "codec/wav_cues.h"
#include "core/text.h"
#include "readers/export.h"
#include "ring/mark_file.h"

namespace auralith {

namespace {

// "dir/name.flac" → "dir/name"; a dot that starts the file name or lies in a
// directory name is no extension.
std::string without_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot <= name_start) return std::string(path);
  return std::string(path.substr(0, dot));
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// The cue points of the marks kept beside the ring file that lie in the
// samples saved. A marks file that is torn or foreign costs the marks, never
// the audio.
std::vector<WavCue> kept_cues(const RingFile& file, const RingExtent& extent) {
  Result<std::vector<Mark>> marks = read_mark_file(mark_file_path(file.path()));
  if (!marks) return {};
  const RingFileHeader& h = file.header();
  return wav_cues_for(*marks, h.counters.total_written - extent.count, extent.count,
                      h.format.channels);
}

template <RingSampleType S>
Status write_samples(const RingFile& file, const RingExtent& extent, const std::string& output) {
  const RingFileHeader& h = file.header();
  const std::span<const S> ring(reinterpret_cast<const S*>(file.samples()), h.capacity);
  return write_ring_wav<S>(ring, extent.start, extent.count, output, h.format,
                           kept_cues(file, extent));
}

}  // namespace

std::string recovered_path(std::string_view output, std::chrono::system_clock::time_point now) {
  return fmt::format("{}-recovered-{}.wav", without_extension(output), utc_stamp(now));
}

Result<std::string> claim_recovered_path(std::string_view output,
                                         std::chrono::system_clock::time_point now) {
  const std::string base =
      fmt::format("{}-recovered-{}", without_extension(output), utc_stamp(now));
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? base + ".wav" : fmt::format("{}-{}.wav", base, n);
    // Private like the ring it comes from; the WAV written over it keeps the mode.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST || n >= 1000) {
      return fail(AppError::from_errno(errno).context(
          fmt::format("failed to create the recovered WAV file {}", lossy_utf8(candidate))));
    }
  }
}

Result<RecoveredRing> save_ring_file(RingFile& file, const std::string& output) {
  const RingFileHeader& h = file.header();
  const RingExtent extent = recoverable_extent(h);
  Status written = with_ring_sample_type(
      h.format.sample_format, [&]<class S>() { return write_samples<S>(file, extent, output); },
      []() -> Status { return fail(AppError("not a ring sample format")); });
  if (!written) return fail(std::move(written).error());
  if (Status marked = file.mark_saved(); !marked) return fail(std::move(marked).error());
  RingCounters counters = h.counters;
  counters.len = extent.count;
  return RecoveredRing{h.source_label, counters, h.format, output};
}

Result<RecoveredRing> save_ring_file_beside(RingFile& file, std::string_view beside,
                                            std::chrono::system_clock::time_point now) {
  Result<std::string> target = claim_recovered_path(beside, now);
  if (!target) return fail(std::move(target).error());
  Result<RecoveredRing> saved = save_ring_file(file, *target);
  // Only the empty name claimed above is taken back: a complete WAV whose
  // ring could not be marked saved stays.
  struct stat st {};
  if (!saved && ::stat(target->c_str(), &st) == 0 && st.st_size == 0) ::unlink(target->c_str());
  return saved;
}

Result<RecoveredRing> recover_ring_file(const std::string& ring_path,
                                        const std::optional<std::string>& output) {
  Result<RingFile> file = RingFile::open(ring_path, /*create=*/false);
  if (!file) return fail(std::move(file).error());
  Result<RingFileHeader> header = file->read_header();
  if (!header) {
    return fail(std::move(header).error().context(
        fmt::format("{} is not a usable ring file", lossy_utf8(ring_path))));
  }
  if (recoverable_extent(*header).count == 0) {
    return fail(AppError("no audio samples were captured"));
  }
  if (Status mapped = file->map_for_recovery(*header); !mapped)
    return fail(std::move(mapped).error());

  if (output) {
    // What is written is a WAV image, whatever the name says.
    if (is_flac_path(*output)) {
      return fail(AppError(
          fmt::format("recover writes WAV files; {} names a FLAC file", lossy_utf8(*output))));
    }
    return save_ring_file(*file, *output);
  }
  return save_ring_file_beside(*file, "capture.wav", std::chrono::system_clock::now());
}

}  // namespace auralith
