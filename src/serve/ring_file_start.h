#pragma once
// The ring file of a run (`serve --ring-file`), made ready before capture
// starts. Audio a previous run left unsaved there (it crashed or was killed)
// is first saved to a new WAV file beside the output, so a service restarted
// after a crash keeps recording without losing the ring it had; only then is
// the file recreated for this run's format and size. A file at that path that
// is not a ring file of ours, or a damaged one that is not marked saved, is
// never overwritten: serve refuses to start.
//
// A stop asked for while the earlier audio is being saved (the stop flag,
// set by a signal) does not cut the save short: the recovered WAV is
// finished and synced, the ring file marked saved, and then the start ends
// there, with the file left as it is and nothing recorded.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/stop_flag.h"
#include "ring/ring_file.h"

namespace auralith {

struct RingFileStart {
  std::shared_ptr<RingFile> file;  // recreated for this run and mapped; null when stopped
  // A stop came during the start: the run must end without recording.
  bool stopped = false;
  // Where unsaved audio went, for the user: "recovered 12.34 s ...".
  std::optional<std::string> notice;
  // What the hook said.
  std::optional<std::string> left_notice;
  // The id this run's first mark gets: the earlier runs' ids are never given
  // again (the marks file keeps the next one, see mark_file.h).
  uint64_t next_mark_id = 1;
  // Said when the marks file could not be read and ids start again from 1.
  std::optional<std::string> marks_notice;
};

// Called with a ring file whose unsaved audio was just saved, still mapped,
// before it is recreated (the archive takes what it lacks from it); what it
// returns is said to the user.
using LeftRingHook = std::function<Result<std::optional<std::string>>(const RingFile&)>;

// `ring_path`, `output` and `clips_dir` are raw path bytes; the pending
// clips left beside the ring file are written only inside `clips_dir`; `now`
// names a recovered file; `stop` is looked at once the earlier audio is safe.
Result<RingFileStart> start_ring_file(const std::string& ring_path, const std::string& output,
                                      const std::string& clips_dir,
                                      const RingFileIdentity& identity,
                                      std::chrono::system_clock::time_point now,
                                      const StopFlag& stop, const LeftRingHook& left = nullptr);

}  // namespace auralith
