#pragma once
// The clip keeper: the one way into the service for anyone who wants a clip
// kept (the API, the dashboard's key, SIGUSR1, the level trigger, and later
// MQTT), and the writer that keeps them.
//
// keep_clip judges the request against the ring (what it holds, the marks,
// the clock), names the file, and hands the clip to the writer: it never
// copies samples itself, so it answers at once whatever the clip's length.
// The writer runs on a thread of its own ("clip-writer") and follows the head
// through the ring's cursor, as a live stream does: every round it copies
// what each pending clip needs of what the ring has published since its last
// round into the clip's spool (clip_file.h), a piece per lock hold. It is a
// ring ahead of the writer of the ring at every moment, so a clip reaching
// minutes back and minutes ahead is taken whole even when it is longer than
// the ring. Capture never waits for it: a writer that fell a whole ring
// behind loses samples (the clip says it was cut short), never the capture
// side. Once a clip's last sample is copied, its file and sidecar are written
// and the hooks told.
//
// A clip once answered never vanishes: one whose file cannot be written (a
// full disk, a folder gone) ends failed with its reason, listed beside the
// others and in a sidecar where one can still be written. Its id is never
// given again (clip_ids.h). Pending clips are capped, by count and by the
// bytes their spools will need against the free space of the clips folder,
// so a clip past the cap is refused at once rather than failing later.
//
// With a ring file the pending clips are kept in "<ring file>.clips" before
// keep_clip answers, so a kill leaves them to the next start or `recover`
// (clip_recovery.h). A run that stops completes its pending clips with what
// was captured, cut short.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clips/clip_request.h"
#include "codec/sample_traits.h"
#include "core/result.h"
#include "core/stream_format.h"
#include "ring/recorder.h"

namespace auralith {

// Clips longer than this are refused: a day of audio.
inline constexpr uint64_t kMaxClipSeconds = 24 * 60 * 60;

// Clips pending at once, at most: many more than a burst of triggers or
// clients keeps, few enough that each round of the writer stays short.
inline constexpr size_t kMaxPendingClips = 64;

struct LevelTriggerSettings {
  double dbfs = -30.0;
  DecimalSeconds before = {10, 0};
  DecimalSeconds after = {5, 0};
};

struct ClipKeeperOptions {
  std::string dir;  // checked by check_clips_dir; made by the first clip
  // "<ring file>.clips" for a run with a ring file; none otherwise.
  std::optional<std::string> pending_path = std::nullopt;
  std::optional<LevelTriggerSettings> trigger = std::nullopt;
};

// Called on the writer's thread once a clip's file and sidecar are complete.
using ClipSavedHook = std::function<void(const ClipInfo&)>;
// Called on the writer's thread once a clip has failed (clip.reason says why).
using ClipFailedHook = std::function<void(const ClipInfo&)>;
// Called on the asking thread (the writer's, for the level trigger) once a
// clip is kept, before keep_clip returns: a trigger firing is a clip kept
// with the cause `level`.
using ClipKeptHook = std::function<void(const ClipInfo&)>;

class ClipKeeper {
 public:
  virtual ~ClipKeeper() = default;

  // Keeps the clip `request` names; its id, file and state (pending until its
  // last sample is captured and written). Refusals: BadRequest (an empty or
  // too long clip, to before from, off the frame grid), NotFound (an unknown
  // mark), OutOfRange (a start no longer held or not yet recorded),
  // Unavailable (a poisoned ring, a stopped keeper, a clips folder that
  // cannot be made, an id that cannot be kept, the cap of pending clips).
  virtual Result<ClipInfo, ClipFailure> keep_clip(const ClipRequest& request, ClipCause cause) = 0;
  // Every clip known, newest first (by id): those of this run and those found
  // in the folder at the start.
  virtual std::vector<ClipInfo> clips() const = 0;
  virtual std::optional<ClipInfo> clip(uint64_t id) const = 0;
  // Removes a saved clip's file and sidecar, a failed clip's sidecar, or
  // gives up a pending one.
  // Whether there was such a clip.
  virtual Result<bool> delete_clip(uint64_t id) = 0;
  // Add hooks; set while wiring the run, before clips are kept.
  virtual void add_saved_hook(ClipSavedHook hook) = 0;
  virtual void add_kept_hook(ClipKeptHook hook) = 0;
  virtual void add_failed_hook(ClipFailedHook hook) = 0;
  // Completes the pending clips with what was captured (cut short) and ends
  // the writer; the ring is let go. Call once capture has stopped.
  virtual void finish() = 0;
};

// Starts the keeper of `ring` and its writer thread, and reads the sidecars
// already in options.dir. Fails with "failed to start the clip-writer thread".
template <RingSampleType S>
Result<std::shared_ptr<ClipKeeper>> start_clip_keeper(SharedRecorderPtr<S> ring,
                                                      const StreamFormat& format,
                                                      ClipKeeperOptions options);

// "clip N pending, to be saved to PATH", "clip N saved to PATH" or "clip N
// failed: REASON": the line the dashboard and the log say.
std::string clip_line(const ClipInfo& clip);

#define AURALITH_DECLARE_CLIP_KEEPER_(S)                                    \
  extern template Result<std::shared_ptr<ClipKeeper>> start_clip_keeper<S>( \
      SharedRecorderPtr<S>, const StreamFormat&, ClipKeeperOptions);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_CLIP_KEEPER_)
#undef AURALITH_DECLARE_CLIP_KEEPER_

}  // namespace auralith
