#include "serve/ring_file_start.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "clips/clip_document.h"
#include "clips/clip_recovery.h"
#include "core/text.h"
#include "readers/ring_file_recovery.h"
#include "ring/mark_file.h"

namespace auralith {

namespace {

// Saves what `file` holds to a new file beside `output`.
Result<std::string> save_left_audio(RingFile& file, const RingFileHeader& header,
                                    const std::string& output, const std::string& clips_dir,
                                    std::chrono::system_clock::time_point now) {
  const std::string context =
      fmt::format("failed to save the audio left in ring file {}", lossy_utf8(file.path()));
  if (Status mapped = file.map_for_recovery(header); !mapped) {
    return fail(std::move(mapped).error().context(context));
  }
  Result<RecoveredRing> saved = save_ring_file_beside(file, output, now);
  if (!saved) return fail(std::move(saved).error().context(context));
  std::string notice = fmt::format("recovered {:.2f}s left unsaved in {} to {}",
                                   buffered_seconds(saved->counters, saved->format),
                                   lossy_utf8(file.path()), lossy_utf8(saved->output));
  // The clips the killed run had pending come from the same samples; one
  // that cannot be written costs that clip, never the start.
  Result<std::vector<std::string>> clips = complete_pending_clips(file, clips_dir);
  if (!clips) {
    notice += "; its pending clips were lost: " + clips.error().message();
  } else {
    for (const std::string& line : *clips) notice += "; " + line;
  }
  return notice;
}

}  // namespace

Result<RingFileStart> start_ring_file(const std::string& ring_path, const std::string& output,
                                      const std::string& clips_dir,
                                      const RingFileIdentity& identity,
                                      std::chrono::system_clock::time_point now,
                                      const StopFlag& stop, const LeftRingHook& left) {
  Result<RingFile> file = RingFile::open(ring_path, /*create=*/true);
  if (!file) return fail(std::move(file).error());
  Result<std::optional<RingFileHeader>> found = file->inspect();
  if (!found) {
    return fail(std::move(found).error().context(
        fmt::format("refusing to overwrite {}: it is not a ring file holding only saved audio",
                    lossy_utf8(ring_path))));
  }
  RingFileStart start;
  if (found->has_value()) {
    Result<std::string> notice = save_left_audio(*file, **found, output, clips_dir, now);
    if (!notice) return fail(std::move(notice).error());
    start.notice = std::move(*notice);
    if (left) {
      Result<std::optional<std::string>> said = left(*file);
      if (!said) return fail(std::move(said).error());
      start.left_notice = std::move(*said);
    }
  }
  if (stop.load()) {
    start.stopped = true;
    return start;
  }
  // Pending clips of a run that stopped in order were completed by it.
  const std::string clips = pending_clips_path(ring_path);
  if (::unlink(clips.c_str()) != 0 && errno != ENOENT) {
    return fail(AppError::from_errno(errno).context(
        fmt::format("failed to remove the pending clips file {}", lossy_utf8(clips))));
  }
  // The marks of the run before point at its positions: saved with its
  // audio above, and gone before this run's positions start again at 0. Its
  // next id stays, so no id it gave names another mark later; a file that
  // cannot be read keeps none, and the user is told.
  const std::string marks = mark_file_path(ring_path);
  Result<MarkFileContent> before = read_mark_file_content(marks);
  if (before) {
    start.next_mark_id = before->next_id;
  } else {
    std::string why = before.error().message();
    for (const std::string& cause : before.error().causes()) why += ": " + cause;
    start.marks_notice = why +
                         "; mark ids start again from 1, and an id given before may now name "
                         "another mark";
  }
  if (Status kept = write_mark_file(marks, {}, start.next_mark_id); !kept) {
    return fail(std::move(kept).error());
  }
  if (Status made = file->recreate(identity); !made) return fail(std::move(made).error());
  start.file = std::make_shared<RingFile>(std::move(*file));
  return start;
}

}  // namespace auralith
