/*
 * Finishes the clips a stopped run left in its pending list, taking their samples from the ring
 * file. Each listed clip is checked for a permitted path, adopted if its audio is already on disk,
 * or else clipped to what the ring still holds and written with its sidecar. The outcome of each
 * becomes one line of text for the caller. The list is removed only after the loop has gone
 * through every entry, so a run that ends earlier leaves it for the next.
 */
#include "clips/clip_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "clips/clip_document.h"
#include "clips/clip_file.h"
#include "clips/clip_name.h"
#include "core/text.h"
#include "ring/mark_file.h"
#include "ring/ring_file_layout.h"

namespace auralith {

namespace {

// Expects a path with an extension, which writable_clip_path has ensured for listed clips:
// "/c/a.flac" gives "/c/a.json".
std::string sidecar_of(const std::string& audio_path) {
  return audio_path.substr(0, audio_path.rfind('.')) + ".json";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the file at `path` begins as a clip file does (FLAC, WAV, RF64).
bool begins_as_clip_audio(const std::string& path) {
  // O_NOFOLLOW makes a symlink under the clip's name fail to open, so it is never adopted as
  // audio.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char head[4] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof head)) return false;
  const std::string_view magic(head, sizeof head);
  return magic == "fLaC" || magic == "RIFF" || magic == "RF64";
}

// Whether a path read back from the list may be written: a clip file in
// `clips_dir`, or without one, a clip file named without "..".
bool writable_clip_path(const std::string& path, const std::optional<std::string>& clips_dir) {
  if (clips_dir) return clip_path_inside(path, *clips_dir);
  // With no folder given, the path's own folder is used for the test below, which then judges
  // little more than the file name. That is why ".." has to be turned away here first.
  for (const auto& part : std::filesystem::path(path)) {
    if (part == "..") return false;
  }
  const size_t slash = path.rfind('/');
  return clip_path_inside(path, slash == std::string::npos ? "." : path.substr(0, slash));
}

// Leaves a sidecar saying `clip` failed where its own would have been, so
// the next run lists it; never over a file that is there.
void leave_failed_sidecar(ClipInfo clip, std::string reason) {
  // `clip` is a copy, so the caller's entry keeps its state. The write's result is dropped because
  // the caller already reports the loss in its lines.
  const std::string sidecar = sidecar_of(clip.path);
  if (exists(sidecar)) return;
  clip.state = ClipState::Failed;
  clip.reason = std::move(reason);
  (void)write_text_file(sidecar, clip_sidecar_json(clip));
}

// The clip's own path, or the next free one beside it when a file took the
// name meanwhile (a `recover` of a copy wrote it already): a clip never
// replaces a file.
Result<std::string> free_path(const std::string& path) {
  if (!exists(path) && !exists(sidecar_of(path))) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (slash == std::string::npos || dot == std::string::npos || dot < slash) {
    return fail(AppError("a pending clip without a folder or an extension"));
  }
  // "/c/x.flac" is split into "/c", "x" and "flac"; if that name is taken the result is
  // "/c/x-2.flac", or the next number free of both audio and sidecar.
  auto base = unused_clip_base(path.substr(0, slash), path.substr(slash + 1, dot - slash - 1),
                               path.substr(dot + 1), nullptr);
  if (!base) return fail(std::move(base).error());
  return *base + path.substr(dot);
}

// Needs `clip` already narrowed to what the ring holds, since positions are turned into storage
// indexes by subtracting the oldest held one. S must be the sample type named in the header.
template <RingSampleType S>
Status write_from_ring(const RingFile& file, const RingExtent& extent, ClipInfo& clip) {
  const RingFileHeader& h = file.header();
  const std::span<const S> ring(reinterpret_cast<const S*>(file.samples()), h.capacity);
  const uint64_t oldest = h.counters.total_written - extent.count;
  const ClipSamples<S> samples = [&](uint64_t offset, std::span<S> out) -> Status {
    // The clip's sample `offset` sits (position - oldest) after the oldest
    // one held, which is at storage index extent.start.
    uint64_t index = (extent.start + (clip.start + offset - oldest)) % h.capacity;
    // Copies in pieces because the range may wrap. With capacity 10, six samples from index 7 are
    // read as 7 to 9, then 0 to 2.
    for (size_t done = 0; done < out.size();) {
      const size_t n = std::min<uint64_t>(out.size() - done, h.capacity - index);
      std::memcpy(out.data() + done, ring.data() + index, n * sizeof(S));
      done += n;
      index = (index + n) % h.capacity;
    }
    return {};
  };
  return write_clip_audio<S>(clip, h.format, samples);
}

}  // namespace

// Expects `file` to have its header and samples mapped. A list that cannot be read or parsed fails
// the call and stays on disk; a clip that cannot be completed only gets its line, and the rest go
// on.
Result<std::vector<std::string>> complete_pending_clips(
    const RingFile& file, const std::optional<std::string>& clips_dir) {
  const std::string list_path = pending_clips_path(file.path());
  auto text = read_text_file(list_path);
  if (!text) return fail(std::move(text).error());
  if (!*text) return std::vector<std::string>{};
  auto pending = parse_pending_clips(**text);
  if (!pending) {
    return fail(std::move(pending).error().context(
        fmt::format("failed to read the pending clips in {}", lossy_utf8(list_path))));
  }
  const RingFileHeader& h = file.header();
  const RingExtent extent = recoverable_extent(h);
  const uint64_t total = h.counters.total_written;
  const uint64_t oldest = total - extent.count;
  // Positions count samples across all channels, so `ch` samples make one frame. The floor of 1
  // here and on the sample rate keeps the divisions below from dividing by zero.
  const uint64_t ch = std::max<uint16_t>(h.format.channels, 1);
  const double rate = static_cast<double>(std::max<uint32_t>(h.format.sample_rate, 1)) * ch;
  // A mark file that cannot be read does not stop recovery; the clips then get no marks from it.
  Result<std::vector<Mark>> marks = read_mark_file(mark_file_path(file.path()));

  std::vector<std::string> lines;
  for (ClipInfo& clip : *pending) {
    if (!writable_clip_path(clip.path, clips_dir)) {
      lines.push_back(
          fmt::format("clip {} refused: its file {} is not a clip file in the clips "
                      "folder {}",
                      clip.id, lossy_utf8(clip.path),
                      clips_dir ? lossy_utf8(*clips_dir) : std::string("beside it")));
      continue;
    }
    // Reads the clip's current start and end, so it must run after they are settled: a mark in a
    // part that was cut away is left out.
    auto marks_inside = [&] {
      if (!marks) return;
      for (const Mark& m : *marks) {
        if (m.position >= clip.start && m.position < clip.end()) clip.marks.push_back(m);
      }
    };
    // An existing sidecar or other leading bytes mean this is not an unfinished write to adopt;
    // the clip is then taken from the ring and free_path finds it another name.
    if (exists(clip.path) && !exists(sidecar_of(clip.path)) && begins_as_clip_audio(clip.path)) {
      // Written whole by the killed run: the list names it as written.
      clip.state = ClipState::Saved;
      marks_inside();
      if (Status side = write_text_file(sidecar_of(clip.path), clip_sidecar_json(clip)); !side) {
        lines.push_back(fmt::format("clip {} lost: {}", clip.id, side.error().message()));
      } else {
        lines.push_back(fmt::format("clip {} adopted: {}", clip.id, lossy_utf8(clip.path)));
      }
      continue;
    }
    const uint64_t asked = clip.samples;
    // Both ends are kept on whole frames, the start rounded up and the end down, or the channels
    // would be shifted. With two channels, an oldest position of 101 becomes 102 and a total of
    // 207 becomes 206.
    const uint64_t from = std::max(clip.start, (oldest + ch - 1) / ch * ch);
    const uint64_t to = std::min(clip.end(), total / ch * ch);
    // Covers a clip already overwritten and one whose start was never reached. It must come before
    // `to - from`, which is unsigned and would wrap.
    if (to <= from) {
      lines.push_back(fmt::format("clip {} lost: none of it is held", clip.id));
      leave_failed_sidecar(clip, "none of it is held");
      continue;
    }
    // Moves the time along with the first sample, before clip.start is replaced. Losing 96000
    // samples of stereo at 48000 Hz is 48000 frames, so the time moves by one second.
    if (clip.start_time && from > clip.start) {
      *clip.start_time += static_cast<UnixNanos>((from - clip.start) / ch * 1'000'000'000ull /
                                                 std::max<uint32_t>(h.format.sample_rate, 1));
    }
    clip.start = from;
    clip.samples = to - from;
    // True whichever end lost samples, the start to overwriting or the end to the run stopping.
    clip.cut_short = clip.samples < asked;
    // Set before anything is written because the sidecar is made from `clip`; leave_failed_sidecar
    // puts Failed in its own copy if the write fails.
    clip.state = ClipState::Saved;
    marks_inside();
    Result<std::string> path = free_path(clip.path);
    if (!path) {
      lines.push_back(fmt::format("clip {} lost: {}", clip.id, path.error().message()));
      continue;
    }
    clip.path = *path;
    Status written = with_ring_sample_type(
        h.format.sample_format, [&]<class S>() { return write_from_ring<S>(file, extent, clip); },
        []() -> Status { return fail(AppError("not a ring sample format")); });
    // The sidecar follows only audio that was written, so a Saved sidecar is not left without its
    // file.
    if (written) written = write_text_file(sidecar_of(clip.path), clip_sidecar_json(clip));
    if (!written) {
      std::string why = written.error().message();
      for (const std::string& cause : written.error().causes()) why += ": " + cause;
      lines.push_back(fmt::format("clip {} lost: {}", clip.id, why));
      leave_failed_sidecar(clip, why);
      continue;
    }
    if (clip.cut_short) {
      lines.push_back(fmt::format("clip {} cut short ({:.2f} of {:.2f} s held): {}", clip.id,
                                  static_cast<double>(clip.samples) / rate,
                                  static_cast<double>(asked) / rate, lossy_utf8(clip.path)));
    } else {
      lines.push_back(fmt::format("clip {} completed: {}", clip.id, lossy_utf8(clip.path)));
    }
  }
  // A list that is already gone is as good as removed.
  if (::unlink(list_path.c_str()) != 0 && errno != ENOENT) {
    return fail(AppError::from_errno(errno).context(
        fmt::format("failed to remove {}", lossy_utf8(list_path))));
  }
  return lines;
}

Result<std::vector<std::string>> complete_pending_clips_at(const std::string& ring_path) {
  // Looks for the list first, so a ring without pending clips is not opened or mapped at all.
  auto text = read_text_file(pending_clips_path(ring_path));
  if (!text) return fail(std::move(text).error());
  if (!*text) return std::vector<std::string>{};
  Result<RingFile> file = RingFile::open(ring_path, /*create=*/false);
  if (!file) return fail(std::move(file).error());
  Result<RingFileHeader> header = file->read_header();
  if (!header) return fail(std::move(header).error());
  // The samples are read through this mapping, so it has to come before the clips are completed.
  if (Status mapped = file->map_for_recovery(*header); !mapped)
    return fail(std::move(mapped).error());
  // No clips folder is known here, so each clip goes where the list says, under the stricter ".."
  // rule of writable_clip_path.
  return complete_pending_clips(*file, std::nullopt);
}

}  // namespace auralith
