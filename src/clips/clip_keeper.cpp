#include "clips/clip_keeper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "clips/clip_document.h"
#include "clips/clip_file.h"
#include "clips/clip_ids.h"
#include "clips/clip_name.h"
#include "clips/level_trigger.h"
#include "core/mutex.h"
#include "core/text.h"
#include "core/worker.h"
#include "readers/live_stream.h"
#include "ring/ring_cursor.h"
#include "ring/ring_marks.h"
#include "ring/ring_state.h"

namespace auralith {

namespace {

// How often the writer looks for new samples while a clip is pending or the
// trigger listens: a small share of any ring, and a short wait for the file
// of a clip whose end has come.
constexpr std::chrono::milliseconds kFollowInterval{20};

// The trigger's period: 10 ms of audio, about a capture period.
constexpr uint32_t kTriggerPeriodsPerSecond = 100;

Failure<ClipFailure> refuse(ClipFailure::Kind kind, std::string why) {
  return fail(ClipFailure{kind, AppError(std::move(why))});
}

uint64_t seconds_samples(DecimalSeconds s, const StreamFormat& f) {
  const uint64_t frames = frames_in(s, f.sample_rate);
  uint64_t samples = 0;
  if (__builtin_mul_overflow(frames, uint64_t{std::max<uint16_t>(f.channels, 1)}, &samples)) {
    return UINT64_MAX;
  }
  return samples;
}

std::string seconds_text(uint64_t samples, const StreamFormat& f) {
  const double rate = static_cast<double>(f.sample_rate) * std::max<uint16_t>(f.channels, 1);
  return fmt::format("{:.3f}", rate > 0 ? static_cast<double>(samples) / rate : 0.0);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string sidecar_path(const std::string& audio_path) {
  const size_t dot = audio_path.rfind('.');
  return audio_path.substr(0, dot) + ".json";
}

// Gaps merged by position: the same gap seen by two rounds is one, the
// longer sighting kept (a gap still growing when first seen).
void merge_gaps(std::vector<Gap>& into, const std::vector<Gap>& seen) {
  for (const Gap& g : seen) {
    auto same = std::find_if(into.begin(), into.end(),
                             [&](const Gap& h) { return h.position == g.position; });
    if (same == into.end()) {
      into.push_back(g);
    } else if (g.samples > same->samples) {
      *same = g;
    }
  }
  std::sort(into.begin(), into.end(),
            [](const Gap& a, const Gap& b) { return a.position < b.position; });
}

// What the writer holds of a pending clip.
struct Progress {
  ClipSpool spool;
  uint64_t next = 0;               // the next position to copy
  std::map<uint64_t, Mark> marks;  // by id
  std::vector<Gap> gaps;
  bool cut_short = false;
};

template <RingSampleType S>
class RingClipKeeper final : public ClipKeeper {
 public:
  RingClipKeeper(SharedRecorderPtr<S> ring, const StreamFormat& format, ClipKeeperOptions options)
      : ring_(std::move(ring)), format_(format), options_(std::move(options)) {
    ch_ = std::max<uint16_t>(format_.channels, 1);
  }

  ~RingClipKeeper() override { worker_.stop(); }

  Status start() {
    read_folder();
    if (options_.trigger) {
      const LevelTriggerSettings& t = *options_.trigger;
      trigger_before_ = seconds_samples(t.before, format_);
      const uint64_t period =
          std::max<uint64_t>(format_.sample_rate / kTriggerPeriodsPerSecond, 1) * ch_;
      watch_.emplace(level_of_dbfs(t.dbfs), seconds_samples(t.after, format_), period,
                     ring_->published_total() / period * period);
    }
    auto worker = Worker::start(
        "clip-writer", [this] { run(); },
        [this] {
          MutexLock lock(mutex_);
          stopping_ = true;
          wake_.notify_all();
        });
    if (!worker) return fail(std::move(worker).error());
    worker_ = std::move(*worker);
    return {};
  }

  Result<ClipInfo, ClipFailure> keep_clip(const ClipRequest& request, ClipCause cause) override {
    if (auto bad = check_mark_label(request.label)) {
      return refuse(ClipFailure::Kind::BadRequest, *bad);
    }
    SharedRecorderPtr<S> ring = held_ring();
    if (!ring) return refuse(ClipFailure::Kind::Unavailable, "the service is stopping");
    auto span = place(*ring, request.span);
    if (!span) return fail(std::move(span).error());
    return add(*ring, span->first, span->second, request.label, cause);
  }

  std::vector<ClipInfo> clips() const override {
    MutexLock lock(mutex_);
    std::vector<ClipInfo> out;
    out.reserve(clips_.size());
    for (auto it = clips_.rbegin(); it != clips_.rend(); ++it) out.push_back(it->second);
    return out;
  }

  std::optional<ClipInfo> clip(uint64_t id) const override {
    MutexLock lock(mutex_);
    auto it = clips_.find(id);
    if (it == clips_.end()) return std::nullopt;
    return it->second;
  }

  Result<bool> delete_clip(uint64_t id) override {
    std::optional<ClipInfo> gone;
    {
      MutexLock lock(mutex_);
      auto it = clips_.find(id);
      if (it == clips_.end()) return false;
      gone = it->second;
      clips_.erase(it);
      wake_.notify_all();
    }
    if (gone->state == ClipState::Pending) {
      // The writer drops its progress on its next round.
      if (Status kept = save_pending(); !kept) return fail(std::move(kept).error());
      return true;
    }
    // A failed clip has no file of its own: whatever took its name since
    // is not the clip's to remove.
    std::vector<std::string> paths = {sidecar_path(gone->path)};
    if (gone->state == ClipState::Saved) paths.push_back(gone->path);
    for (const std::string& path : paths) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(AppError::from_errno(errno).context(
            fmt::format("failed to remove {}", lossy_utf8(path))));
      }
    }
    return true;
  }

  void add_saved_hook(ClipSavedHook hook) override {
    MutexLock lock(mutex_);
    hooks_.push_back(std::move(hook));
  }

  void add_kept_hook(ClipKeptHook hook) override {
    MutexLock lock(mutex_);
    kept_hooks_.push_back(std::move(hook));
  }

  void add_failed_hook(ClipFailedHook hook) override {
    MutexLock lock(mutex_);
    failed_hooks_.push_back(std::move(hook));
  }

  void finish() override {
    {
      MutexLock lock(mutex_);
      finishing_ = true;
    }
    worker_.stop();
    // The writer has ended: the ring is let go, so the final save takes it
    // back without a copy.
    MutexLock lock(mutex_);
    ring_.reset();
  }

 private:
  // The stretch [start, end) a request names, judged against the ring now.
  // The ring while the keeper runs; null once finished.
  SharedRecorderPtr<S> held_ring() const {
    MutexLock lock(mutex_);
    return ring_;
  }

  Result<std::pair<uint64_t, uint64_t>, ClipFailure> place(SharedRecorder<S>& ring,
                                                           const ClipSpan& span) {
    auto state = read_ring_state(ring);
    if (!state) return refuse(ClipFailure::Kind::Unavailable, state.error().message());
    const RingCounters& c = state->counters;
    const uint64_t total = c.total_written;
    const uint64_t oldest = total - c.len;
    uint64_t start = 0;
    uint64_t end = 0;
    if (const auto* around = std::get_if<ClipAround>(&span)) {
      uint64_t anchor = total;
      if (around->mark) {
        auto marks = held_marks(ring);
        if (!marks) return refuse(ClipFailure::Kind::Unavailable, marks.error().message());
        auto it = std::find_if(marks->begin(), marks->end(),
                               [&](const Mark& m) { return m.id == *around->mark; });
        if (it == marks->end()) {
          return refuse(ClipFailure::Kind::NotFound,
                        fmt::format("no mark {} is held", *around->mark));
        }
        anchor = it->position;
      }
      uint64_t before = seconds_samples(around->before, format_);
      const uint64_t after = seconds_samples(around->after, format_);
      const uint64_t held = (anchor - oldest) / ch_ * ch_;
      if (before > held) {
        if (!around->clamp) {
          return refuse(ClipFailure::Kind::OutOfRange,
                        fmt::format("seconds_before reaches past the oldest sample held: {} s "
                                    "are held before that point",
                                    seconds_text(held, format_)));
        }
        before = held;
      }
      if (after > kMaxClipSeconds * format_.sample_rate * ch_) {
        return refuse(ClipFailure::Kind::BadRequest,
                      fmt::format("a clip may be at most {} s long", kMaxClipSeconds));
      }
      start = anchor - before;
      end = anchor + after;
    } else if (const auto* between = std::get_if<ClipBetween>(&span)) {
      if (between->to <= between->from) {
        return refuse(ClipFailure::Kind::BadRequest, "to must be later than from");
      }
      auto placed = place_in_ring(ring, ClockSpan{between->from, std::nullopt}, format_);
      if (!placed) {
        const WindowFailure& f = placed.error();
        return refuse(f.kind == WindowFailure::Kind::Unavailable ? ClipFailure::Kind::Unavailable
                                                                 : ClipFailure::Kind::OutOfRange,
                      f.error.message());
      }
      start = placed->placement.start;
      const UnixNanos newest_end = placed->end_time.value_or(0);
      if (between->to <= newest_end) {
        auto exact = place_in_ring(ring, ClockSpan{between->from, between->to}, format_);
        if (!exact) return refuse(ClipFailure::Kind::OutOfRange, exact.error().error.message());
        start = exact->placement.start;
        end = exact->placement.end();
      } else {
        const auto ahead = static_cast<unsigned __int128>(between->to - newest_end) *
                           format_.sample_rate / 1'000'000'000u;
        if (ahead > kMaxClipSeconds * uint64_t{format_.sample_rate}) {
          return refuse(ClipFailure::Kind::BadRequest,
                        fmt::format("a clip may be at most {} s long", kMaxClipSeconds));
        }
        end = placed->placement.end() + static_cast<uint64_t>(ahead) * ch_;
      }
    } else {
      const auto& p = std::get<ClipPositions>(span);
      if (p.start % ch_ != 0) {
        return refuse(ClipFailure::Kind::BadRequest,
                      fmt::format("start {} is not the first sample of a frame", p.start));
      }
      if (p.start < oldest) {
        return refuse(ClipFailure::Kind::OutOfRange,
                      fmt::format("start {} is no longer held; the oldest sample held is at {}",
                                  p.start, oldest));
      }
      if (p.start > total) {
        return refuse(ClipFailure::Kind::OutOfRange,
                      fmt::format("start {} is not recorded yet; the newest sample is at {}",
                                  p.start, total == 0 ? 0 : total - 1));
      }
      start = p.start;
      end = start + p.count_samples / ch_ * ch_;
    }
    if (end <= start) return refuse(ClipFailure::Kind::BadRequest, "the clip holds no samples");
    if ((end - start) / ch_ > kMaxClipSeconds * uint64_t{format_.sample_rate}) {
      return refuse(ClipFailure::Kind::BadRequest,
                    fmt::format("a clip may be at most {} s long", kMaxClipSeconds));
    }
    return std::pair{start, end};
  }

  // The wall-clock time of position `start`: by the ring's clock while held,
  // else ahead of the newest sample at the nominal rate, else now.
  UnixNanos time_of(SharedRecorder<S>& ring, uint64_t start) {
    auto newest = place_in_ring(ring, CountBack{0, ch_}, format_);
    if (newest && newest->end_time) {
      const RingCounters& c = newest->counters;
      if (start >= c.total_written) {
        const uint64_t frames = (start - c.total_written) / ch_;
        return *newest->end_time +
               static_cast<UnixNanos>(frames * 1'000'000'000u /
                                      std::max<uint32_t>(format_.sample_rate, 1));
      }
      auto at = place_in_ring(ring, FromPosition{start, ch_}, format_);
      if (at && at->start_time) return *at->start_time;
    }
    return realtime_now();
  }

  Result<ClipInfo, ClipFailure> add(SharedRecorder<S>& ring, uint64_t start, uint64_t end,
                                    const std::string& label, ClipCause cause,
                                    std::optional<uint64_t> loud_start = std::nullopt) {
    ClipInfo info;
    info.cause = cause;
    info.loud_start = loud_start;
    info.label = label;
    info.start = start;
    info.samples = end - start;
    info.start_time = time_of(ring, start);
    info.sample_rate = format_.sample_rate;
    info.channels = format_.channels;
    const std::string ext(clip_extension(format_));
    // The folder is made by the first clip: a run that keeps none leaves no trace.
    if (Status made = make_clips_dir(options_.dir); !made) {
      std::string why = made.error().message();
      for (const std::string& cause : made.error().causes()) why += ": " + cause;
      return refuse(ClipFailure::Kind::Unavailable, std::move(why));
    }
    const std::optional<uint64_t> free_bytes = folder_free_bytes();
    {
      MutexLock lock(mutex_);
      if (stopping_ || finishing_) {
        return refuse(ClipFailure::Kind::Unavailable, "the service is stopping");
      }
      size_t pending = 0;
      uint64_t spooled = spool_bytes(info.samples);
      for (const auto& [id, c] : clips_) {
        if (c.state != ClipState::Pending) continue;
        ++pending;
        if (__builtin_add_overflow(spooled, spool_bytes(c.samples), &spooled)) spooled = UINT64_MAX;
      }
      if (pending >= kMaxPendingClips) {
        return refuse(ClipFailure::Kind::Unavailable,
                      fmt::format("{} clips are pending, the most there may be; a clip can be "
                                  "kept again once one of them is saved",
                                  pending));
      }
      if (free_bytes && spooled > *free_bytes) {
        return refuse(ClipFailure::Kind::Unavailable,
                      fmt::format("the pending clips would need {} bytes to spool, more than the "
                                  "{} bytes free in the clips folder {}",
                                  spooled, *free_bytes, lossy_utf8(options_.dir)));
      }
      auto base = unused_clip_base(options_.dir, clip_stem(*info.start_time, label), ext,
                                   [&](const std::string& path)
                                       NO_THREAD_SAFETY_ANALYSIS { return path_taken(path); });
      if (!base) return refuse(ClipFailure::Kind::Unavailable, base.error().message());
      info.path = *base + "." + ext;
      info.id = next_id_++;
      clips_[info.id] = info;
      wake_.notify_all();
    }
    // Its id is kept before it is answered, so it names no other clip after
    // a kill; so is the clip, beside a ring file, so that it survives one.
    std::optional<std::string> unkept;
    if (Status id_kept = keep_next_id(); !id_kept) {
      unkept = "the clip's id could not be kept in the clips folder: " + full_text(id_kept.error());
    } else if (Status kept = save_pending(); !kept) {
      unkept = "the clip could not be kept beside the ring file: " + full_text(kept.error());
    }
    if (unkept) {
      {
        MutexLock lock(mutex_);
        clips_.erase(info.id);
      }
      return refuse(ClipFailure::Kind::Unavailable, std::move(*unkept));
    }
    std::vector<ClipKeptHook> hooks;
    {
      MutexLock lock(mutex_);
      hooks = kept_hooks_;
    }
    for (const ClipKeptHook& hook : hooks) hook(info);
    return info;
  }

  bool path_taken(const std::string& path) const REQUIRES(mutex_) {
    for (const auto& [id, c] : clips_) {
      if (c.path == path) return true;
    }
    return false;
  }

  // The bytes a clip of `samples` takes in its spool.
  static uint64_t spool_bytes(uint64_t samples) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(samples, uint64_t{sizeof(S)}, &bytes)) return UINT64_MAX;
    return bytes;
  }

  // The space left to an unprivileged writer in the clips folder; none when
  // the file system does not say.
  std::optional<uint64_t> folder_free_bytes() const {
    struct statvfs fs {};
    if (::statvfs(options_.dir.c_str(), &fs) != 0) return std::nullopt;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  }

  // Keeps the next id in the clips folder, unless a value at least as high
  // is kept already.
  Status keep_next_id() {
    MutexLock file_lock(file_mutex_);
    uint64_t next = 0;
    {
      MutexLock lock(mutex_);
      next = next_id_;
    }
    if (next <= kept_next_id_) return {};
    if (Status kept = write_next_clip_id(options_.dir, next); !kept) return kept;
    kept_next_id_ = next;
    return {};
  }

  static std::string full_text(const AppError& error) {
    std::string text = error.message();
    for (const std::string& cause : error.causes()) text += ": " + cause;
    return text;
  }

  // Rewrites the pending list beside the ring file, newest snapshot last.
  Status save_pending() {
    if (!options_.pending_path) return {};
    MutexLock file_lock(file_mutex_);
    std::vector<ClipInfo> pending;
    {
      MutexLock lock(mutex_);
      for (const auto& [id, c] : clips_) {
        if (c.state == ClipState::Pending) pending.push_back(c);
      }
    }
    if (pending.empty()) {
      if (::unlink(options_.pending_path->c_str()) != 0 && errno != ENOENT) {
        return fail(AppError::from_errno(errno).context(
            fmt::format("failed to remove {}", lossy_utf8(*options_.pending_path))));
      }
      return {};
    }
    return write_private_text_file(*options_.pending_path, pending_clips_json(pending));
  }

  // The clips earlier runs left in the folder, so they are listed and their
  // ids are not given again.
  void read_folder() {
    DIR* dir = ::opendir(options_.dir.c_str());
    if (dir == nullptr) return;
    std::vector<ClipInfo> found;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.size() < 6 || name[0] == '.' || !name.ends_with(".json")) continue;
      auto text = read_text_file(options_.dir + "/" + name);
      if (!text || !*text) continue;
      auto clip = parse_clip_sidecar(**text, options_.dir);
      if (!clip) continue;
      if (clip->state != ClipState::Failed && !file_exists(clip->path)) continue;
      found.push_back(std::move(*clip));
    }
    ::closedir(dir);
    const std::optional<uint64_t> kept_next = read_next_clip_id(options_.dir);
    {
      MutexLock file_lock(file_mutex_);
      kept_next_id_ = kept_next.value_or(0);
    }
    MutexLock lock(mutex_);
    next_id_ = std::max(next_id_, kept_next.value_or(1));
    for (ClipInfo& c : found) {
      next_id_ = std::max(next_id_, c.id + 1);
      if (!clips_.contains(c.id)) clips_[c.id] = std::move(c);
    }
  }

  // The writer's thread.
  void run() {
    for (;;) {
      std::vector<ClipInfo> pending;
      bool finishing = false;
      {
        MutexLock lock(mutex_);
        auto busy = [&]() REQUIRES(mutex_) {
          return std::any_of(clips_.begin(), clips_.end(), [](const auto& entry) {
            return entry.second.state == ClipState::Pending;
          });
        };
        if (watch_ || busy()) {
          wake_.wait_for(mutex_, kFollowInterval, [&]() REQUIRES(mutex_) { return stopping_; });
        } else {
          wake_.wait(mutex_, [&]() REQUIRES(mutex_) { return stopping_ || busy(); });
        }
        finishing = stopping_;
      }
      // Before the clips are looked at: what the trigger keeps or extends
      // now is followed in this round.
      if (watch_ && !finishing) listen();
      {
        MutexLock lock(mutex_);
        for (const auto& [id, c] : clips_) {
          if (c.state == ClipState::Pending) pending.push_back(c);
        }
      }
      // Progress of clips given up meanwhile goes.
      std::erase_if(progress_, [&](const auto& entry) {
        return std::none_of(pending.begin(), pending.end(),
                            [&](const ClipInfo& c) { return c.id == entry.first; });
      });
      for (ClipInfo& clip : pending) follow(clip, finishing);
      if (finishing) return;
    }
  }

  // Copies what `clip` needs of what the ring published; saves it once
  // complete. `finishing`: capture has stopped, so what is there is all
  // there will be.
  void follow(ClipInfo& clip, bool finishing) {
    auto found = progress_.find(clip.id);
    if (found == progress_.end()) {
      auto spool = ClipSpool::open(options_.dir);
      if (!spool) return give_up(clip, spool.error());
      found =
          progress_.emplace(clip.id, Progress{std::move(*spool), clip.start, {}, {}, false}).first;
    }
    Progress& p = found->second;
    const uint64_t published = ring_->published_total();
    const uint64_t upto = std::min(clip.end(), published);
    if (Status copied = copy(clip, p, upto); !copied) return give_up(clip, copied.error());
    if (p.next < clip.end() && !finishing) return;
    if (p.next < clip.end()) {
      // Capture ended before the clip did.
      clip.samples = p.next - clip.start;
      p.cut_short = true;
    }
    save(clip, p);
    progress_.erase(clip.id);
  }

  // Copies [p.next, upto) into the spool, a piece per hold.
  Status copy(ClipInfo& clip, Progress& p, uint64_t upto) {
    std::vector<S> buffer;
    while (p.next < upto) {
      const uint64_t n = upto - p.next;
      RingCursor<S> cursor(*ring_, PlacedWindow{}, FromPosition{p.next, n}, format_);
      bool first = true;
      for (;;) {
        buffer.clear();
        auto step = cursor.next(kLivePieceSamples, [&](const RingPiece<S>& piece) -> uint64_t {
          buffer.assign(piece.samples.begin(), piece.samples.end());
          return piece.samples.size();
        });
        if (!step) {
          if (step.error().kind != WindowFailure::Kind::OutOfRange) return fail(step.error().error);
          break;  // overtaken before the first piece: skip below
        }
        if (first) {
          first = false;
          for (const Mark& m : cursor.window().marks) p.marks[m.id] = m;
          merge_gaps(p.gaps, cursor.window().gaps);
        }
        if (*step == CursorStep::End) break;
        if (*step == CursorStep::Overtaken) break;
        const auto bytes = std::as_bytes(std::span<const S>(buffer));
        if (Status w =
                p.spool.append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
            !w) {
          return w;
        }
        p.next += buffer.size();
      }
      if (p.next >= upto) break;
      // The ring overwrote what was to be copied next: the writer fell a
      // whole ring behind. Go on from the oldest sample held.
      auto state = read_ring_state(*ring_);
      if (!state) return fail(std::move(state).error());
      const RingCounters& c = state->counters;
      const uint64_t oldest = (c.total_written - c.len + ch_ - 1) / ch_ * ch_;
      if (oldest <= p.next) {
        // Overtaken by the capture side's check, yet still held: a new
        // cursor takes it, unless this one took nothing at all.
        if (!first) continue;
        return fail(AppError(fmt::format("position {} could not be read from the ring", p.next)));
      }
      const uint64_t skip = std::min(oldest, upto) - p.next;
      p.cut_short = true;
      if (p.next == clip.start) {
        // Nothing copied yet: the clip starts later.
        clip.start += skip;
        clip.samples -= skip;
        MutexLock lock(mutex_);
        if (auto it = clips_.find(clip.id); it != clips_.end()) {
          it->second.start = clip.start;
          it->second.samples = clip.samples;
        }
      } else {
        // Silence keeps the rest of the clip at its place in time.
        const std::vector<S> silence(std::min<uint64_t>(skip, kLivePieceSamples),
                                     SampleTraits<S>::silence);
        for (uint64_t left = skip; left > 0;) {
          const uint64_t k = std::min<uint64_t>(left, silence.size());
          const auto bytes = std::as_bytes(std::span<const S>(silence.data(), k));
          if (Status w =
                  p.spool.append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
              !w) {
            return w;
          }
          left -= k;
        }
      }
      p.next += skip;
      upto = std::max(upto, p.next);
    }
    return {};
  }

  // Writes the clip's file and sidecar from its spool.
  void save(ClipInfo& clip, Progress& p) {
    if (clip.samples == 0) return give_up(clip, AppError("nothing of the clip was captured"));
    // Marks made after their samples were copied are in the ring still.
    if (auto held = held_marks(*ring_)) {
      for (const Mark& m : *held) {
        if (m.position >= clip.start && m.position < clip.end()) p.marks[m.id] = m;
      }
    }
    clip.marks.clear();
    for (const auto& [id, m] : p.marks) {
      if (m.position >= clip.start && m.position < clip.end()) clip.marks.push_back(m);
    }
    std::sort(clip.marks.begin(), clip.marks.end(), [](const Mark& a, const Mark& b) {
      return a.position != b.position ? a.position < b.position : a.id < b.id;
    });
    clip.gaps.clear();
    for (const Gap& g : p.gaps) {
      if (g.end() > clip.start && g.position < clip.end()) clip.gaps.push_back(g);
    }
    clip.cut_short = p.cut_short;
    if (file_exists(clip.path) || file_exists(sidecar_path(clip.path))) {
      // Someone took the name meanwhile: a clip never replaces a file.
      MutexLock lock(mutex_);
      const std::string ext(clip_extension(format_));
      auto base = unused_clip_base(
          options_.dir, clip_stem(clip.start_time.value_or(realtime_now()), clip.label), ext,
          [&](const std::string& path)
              NO_THREAD_SAFETY_ANALYSIS { return path != clip.path && path_taken(path); });
      if (base) clip.path = *base + "." + ext;
    }
    // The record beside a ring file names the file as it is about to be
    // written: a kill between the file and its sidecar leaves a file the
    // next start adopts rather than one it writes again. A record that
    // cannot be updated costs only that: the next start writes the clip
    // from the ring beside it.
    {
      MutexLock lock(mutex_);
      if (auto it = clips_.find(clip.id); it != clips_.end()) {
        it->second.path = clip.path;
        it->second.start = clip.start;
        it->second.samples = clip.samples;
        it->second.cut_short = clip.cut_short;
      }
    }
    (void)save_pending();
    const ClipSamples<S> samples = [&](uint64_t offset, std::span<S> out) {
      return p.spool.read(offset * sizeof(S),
                          {reinterpret_cast<uint8_t*>(out.data()), out.size() * sizeof(S)});
    };
    Status written = write_clip_audio<S>(clip, format_, samples);
    if (written) written = write_text_file(sidecar_path(clip.path), clip_sidecar_json(clip));
    if (!written) return give_up(clip, written.error());
    clip.state = ClipState::Saved;
    std::vector<ClipSavedHook> hooks;
    {
      MutexLock lock(mutex_);
      auto it = clips_.find(clip.id);
      if (it == clips_.end()) {
        // Deleted while it was written: it goes as well.
        ::unlink(clip.path.c_str());
        ::unlink(sidecar_path(clip.path).c_str());
        return;
      }
      it->second = clip;
      hooks = hooks_;
    }
    (void)save_pending();
    for (const ClipSavedHook& hook : hooks) hook(clip);
  }

  // A clip that cannot be written is no longer pending: it is failed, with
  // its reason, and stays listed. Its spool goes first, so that on a full
  // disk its sidecar may find the room the spool held.
  void give_up(const ClipInfo& clip, const AppError& why) {
    progress_.erase(clip.id);
    ClipInfo failed = clip;
    failed.state = ClipState::Failed;
    failed.reason = full_text(why);
    std::vector<ClipFailedHook> hooks;
    {
      MutexLock lock(mutex_);
      auto it = clips_.find(clip.id);
      if (it == clips_.end()) return;  // given up by a delete meanwhile
      it->second = failed;
      hooks = failed_hooks_;
    }
    (void)save_pending();
    // Where it can be written (a folder that is gone takes none), and never
    // over a file that took the name meanwhile.
    if (!file_exists(sidecar_path(failed.path))) {
      (void)write_text_file(sidecar_path(failed.path), clip_sidecar_json(failed));
    }
    for (const ClipFailedHook& hook : hooks) hook(failed);
  }

  // Feeds the trigger what was published since its last round.
  void listen() {
    const uint64_t published = ring_->published_total();
    std::vector<TriggerEvent> events;
    while (watch_->position() < published) {
      RingCursor<S> cursor(*ring_, PlacedWindow{},
                           FromPosition{watch_->position(), published - watch_->position()},
                           format_);
      bool moved = false;
      for (;;) {
        auto step = cursor.next(kLivePieceSamples, [&](const RingPiece<S>& piece) -> uint64_t {
          watch_->scan(piece.samples, events);
          return piece.samples.size();
        });
        if (!step || *step != CursorStep::Piece) break;
        moved = true;
      }
      if (!moved) {
        // Fell a ring behind (or the ring failed): listen from the head on.
        const uint64_t period =
            std::max<uint64_t>(format_.sample_rate / kTriggerPeriodsPerSecond, 1) * ch_;
        watch_.emplace(level_of_dbfs(options_.trigger->dbfs),
                       seconds_samples(options_.trigger->after, format_), period,
                       published / period * period);
        break;
      }
    }
    for (const TriggerEvent& e : events) {
      if (e.kind == TriggerEvent::Kind::Extend && trigger_clip_) {
        bool extended = false;
        {
          MutexLock lock(mutex_);
          auto it = clips_.find(*trigger_clip_);
          if (it != clips_.end() && it->second.state == ClipState::Pending) {
            it->second.samples = e.clip_end - it->second.start;
            extended = true;
          }
        }
        if (extended) {
          (void)save_pending();
          continue;
        }
      }
      auto state = read_ring_state(*ring_);
      if (!state) return;
      const uint64_t oldest =
          (state->counters.total_written - state->counters.len + ch_ - 1) / ch_ * ch_;
      const uint64_t start =
          std::max(oldest, e.loud_start - std::min(e.loud_start, trigger_before_));
      auto kept = add(*ring_, start, e.clip_end, "level", ClipCause::Level, e.loud_start);
      if (kept) trigger_clip_ = kept->id;
    }
  }

  // Read without the lock by the writer, which ends before finish() lets go
  // of it; everyone else copies it under mutex_ (held_ring).
  SharedRecorderPtr<S> ring_;
  const StreamFormat format_;
  const ClipKeeperOptions options_;
  uint64_t ch_ = 1;

  mutable Mutex mutex_;
  CondVar wake_;
  std::map<uint64_t, ClipInfo> clips_ GUARDED_BY(mutex_);  // by id
  uint64_t next_id_ GUARDED_BY(mutex_) = 1;
  std::vector<ClipSavedHook> hooks_ GUARDED_BY(mutex_);
  std::vector<ClipKeptHook> kept_hooks_ GUARDED_BY(mutex_);
  std::vector<ClipFailedHook> failed_hooks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool finishing_ GUARDED_BY(mutex_) = false;
  // Orders the writers of the pending list and of the next id; taken before
  // mutex_, never inside it.
  Mutex file_mutex_;
  uint64_t kept_next_id_ GUARDED_BY(file_mutex_) = 0;

  // The writer's own.
  std::map<uint64_t, Progress> progress_;
  std::optional<LevelWatch<S>> watch_;
  uint64_t trigger_before_ = 0;
  std::optional<uint64_t> trigger_clip_;

  Worker worker_;  // last: stopped before the rest goes
};

}  // namespace

std::string clip_line(const ClipInfo& clip) {
  if (clip.state == ClipState::Failed)
    return fmt::format("clip {} failed: {}", clip.id, clip.reason);
  return fmt::format("clip {} {} {}", clip.id,
                     clip.state == ClipState::Saved ? "saved to" : "pending, to be saved to",
                     lossy_utf8(clip.path));
}

template <RingSampleType S>
Result<std::shared_ptr<ClipKeeper>> start_clip_keeper(SharedRecorderPtr<S> ring,
                                                      const StreamFormat& format,
                                                      ClipKeeperOptions options) {
  auto keeper = std::make_shared<RingClipKeeper<S>>(std::move(ring), format, std::move(options));
  if (Status started = keeper->start(); !started) return fail(std::move(started).error());
  return std::shared_ptr<ClipKeeper>(std::move(keeper));
}

#define AURALITH_INSTANTIATE(S)                                      \
  template Result<std::shared_ptr<ClipKeeper>> start_clip_keeper<S>( \
      SharedRecorderPtr<S>, const StreamFormat&, ClipKeeperOptions);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
