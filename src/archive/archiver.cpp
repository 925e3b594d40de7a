/*
 * Copies samples from the ring on a thread of its own and writes them as catalogued segments, with
 * lost stretches recorded as gaps. start() locks the directory, opens the catalogue, ends a killed
 * run, begins a new one and gives the worker a heap-held State. The thread then calls pump() once
 * per poll interval. The read position moves forward after a successful append or a recorded loss,
 * and on_failure() moves it back to the start of the open segment. The stop flag is guarded by the
 * mutex; figures go out through atomics in the stats.
 */
#include "archive/archiver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "archive/archive_opening.h"
#include "archive/catalogue.h"
#include "archive/segment_peaks.h"
#include "archive/segment_series.h"
#include "core/file_replacement.h"
#include "core/mutex.h"
#include "core/text.h"
#include "core/worker.h"
#include "ring/ring_cursor.h"

namespace auralith {

namespace {

// Samples copied per lock hold.
constexpr uint64_t kArchivePieceSamples = 64 * 1024;

std::string gap_cause_word(GapCause cause) { return std::string(gap_cause_label(cause)); }

// A run that never recorded its end was killed: it ended with its last
// archived segment (or, with none, where it started).
Status end_killed_run(Catalogue& catalogue, const ArchiveLog& log) {
  // Looking at the newest run is enough, since each start passes through here before it begins
  // another. It has to come before begin_run(), or last_run() would return the run just begun.
  Result<std::optional<ArchiveRun>> previous = catalogue.last_run();
  if (!previous)
    return fail(std::move(previous).error().context("failed to read the archive catalogue"));
  if (!*previous || (*previous)->ended) return {};
  const ArchiveRun& killed = **previous;
  Result<std::optional<SegmentRecord>> last = catalogue.last_segment(killed.id);
  if (!last) return fail(std::move(last).error().context("failed to read the archive catalogue"));
  // With a last segment ending at time 900 the run ends at 900; with none it ends when it started
  // and so covers no time.
  const UnixNanos at = *last ? (*last)->end : killed.started;
  if (Status ended = catalogue.end_run(killed.id, at); !ended) {
    return fail(std::move(ended).error().context("failed to record the end of a killed run"));
  }
  if (log) {
    log(LogPriority::kInfo,
        fmt::format("archive run {} was killed: marked ended with its last archived position, {}",
                    killed.id, *last ? (*last)->end_position() : 0));
  }
  return {};
}

}  // namespace

Status prepare_archive_dir(const std::string& dir) {
  std::error_code ec;
  // A directory that already exists leaves ec clear, so repeated starts succeed.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return fail(
        AppError::from_errno(ec.value())
            .context(fmt::format("failed to create the archive directory {}", lossy_utf8(dir))));
  }
  return {};
}

Result<ArchiveLock> ArchiveLock::take(const std::string& dir) {
  const std::string path = dir + "/.lock";
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor, which would
  // hold the lock after this process let go of it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    return fail(AppError::from_errno(errno).context(
        fmt::format("failed to open the archive lock {}", lossy_utf8(path))));
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
  // service to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail(
          AppError(fmt::format("archive {} is in use by another service", lossy_utf8(dir))));
    }
    return fail(AppError::from_errno(err).context(
        fmt::format("failed to lock the archive {}", lossy_utf8(dir))));
  }
  return ArchiveLock(fd);
}

ArchiveLock::~ArchiveLock() {
  // Closing the descriptor releases the flock. The file itself stays, ready for the next holder.
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing and the lock has one owner.
ArchiveLock::ArchiveLock(ArchiveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ArchiveLock& ArchiveLock::operator=(ArchiveLock&& other) noexcept {
  if (this != &other) {
    // A lock already held here is released before the other is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

template <RingSampleType S>
struct Archiver<S>::State {
  SharedRecorderPtr<S> ring;
  ArchiveConfig config;
  ArchiveRunFacts facts;
  std::shared_ptr<ArchiveStats> stats;
  ArchiveLog log;
  // Declared before catalogue and series, so it is destroyed after them: the directory stays
  // locked until the catalogue is closed.
  ArchiveLock lock;
  std::optional<Catalogue> catalogue;
  std::optional<SegmentSeries<S>> series;
  int64_t run = 0;
  // Counts interleaved samples, not frames, and starts at 0 for each run.
  uint64_t position = 0;   // next sample to archive
  UnixNanos last_end = 0;  // time just after the last sample archived
  std::vector<S> buffer;
  // note_progress() compares the two to learn whether a segment has closed since its last call.
  uint64_t closed_segments = 0;  // stats->segments as last seen
  // The disk failed: nothing is tried before retry_at.
  bool failed = false;
  // Steady time, so a change of the wall clock neither shortens nor stretches the wait.
  std::chrono::steady_clock::time_point retry_at{};

  Mutex mutex;
  CondVar wake;
  bool stop_requested GUARDED_BY(mutex) = false;
  // Last member, so it is destroyed first, while what its thread uses still exists.
  Worker worker;

  void say(LogPriority priority, const std::string& text) {
    if (log) log(priority, text);
  }

  // At least 1, because the value is used as a divisor throughout.
  uint16_t channels() const { return std::max<uint16_t>(facts.format.channels, 1); }

  // The time of `position` at the nominal rate from the last sample archived.
  UnixNanos nominal_time(uint64_t from_position, UnixNanos from_time, uint64_t p) const {
    // p must not lie before from_position, as the subtraction is unsigned. At 48000 Hz stereo,
    // positions 96000 to 288000 are 96000 frames, so 2 seconds. Multiplying before dividing keeps
    // parts of a second: 24000 frames give half a second, not 0.
    const uint64_t frames = (p - from_position) / channels();
    return from_time + static_cast<UnixNanos>(frames * kNanosPerSecond /
                                              std::max<uint32_t>(facts.format.sample_rate, 1));
  }

  void body() {
    for (;;) {
      bool stopping = false;
      {
        MutexLock lock(mutex);
        // Returns the predicate's value: false when the interval ran out, which means another
        // pump, and true as soon as a stop is requested.
        stopping = wake.wait_for(mutex, config.poll_interval,
                                 [&]() REQUIRES(mutex) { return stop_requested; });
      }
      if (stopping) break;
      pump(false);
    }
    // Capture has stopped: what it pushed is archived whole.
    failed = false;
    // The flag was cleared so that this pass does not wait for retry_at. If it is set again
    // afterwards, the pass itself failed and there is no segment worth closing.
    pump(true);
    if (!failed) {
      // Read before close(), while the open segment can still tell where it began.
      const uint64_t resume = series->open_position().value_or(position);
      if (Status closed = series->close(); !closed) on_failure(closed.error(), resume);
      note_progress();
    }
    // Recorded even when the last pass failed, so the next start does not take this run for a
    // killed one.
    if (Status ended = catalogue->end_run(run, realtime_now()); !ended) {
      on_failure(ended.error(), position);
    }
    stats->lag_samples.store(0, std::memory_order_relaxed);
  }

  // The segment in progress is dropped; archiving starts again at `resume`
  // (its first sample) once the retry interval has passed.
  void on_failure(const AppError& error, uint64_t resume) {
    stats->errors.fetch_add(1, std::memory_order_relaxed);
    // If a segment opened at 120000 and 200000 was reached, reading goes back to 120000, because
    // the dropped segment held everything in between.
    position = resume;
    series->abandon();
    retry_at = std::chrono::steady_clock::now() + config.retry_interval;
    // Repeated failures are counted and push retry_at forward, but the log and the stopped flag
    // change on the first one alone.
    if (failed) return;
    failed = true;
    stats->stopped.store(true, std::memory_order_relaxed);
    std::string text = error.message();
    for (const std::string& cause : error.causes()) text += ": " + cause;
    say(LogPriority::kError,
        fmt::format("archive stopped: {}; capture goes on, and archiving resumes from the ring "
                    "once {} takes writes again",
                    text, lossy_utf8(config.dir)));
  }

  // After a segment closed: retention, and the end of a failure.
  void note_progress() {
    const uint64_t segments = stats->segments.load(std::memory_order_relaxed);
    // A successful append does not end a failure; a closed segment does. Until then failed stays
    // set, and pump() runs retention before each pass.
    if (segments == closed_segments) return;
    closed_segments = segments;
    if (failed) {
      failed = false;
      stats->stopped.store(false, std::memory_order_relaxed);
      say(LogPriority::kInfo, fmt::format("archive resumed in {}", lossy_utf8(config.dir)));
    }
    retain();
  }

  void retain() {
    Result<RetentionOutcome> kept =
        apply_retention(*catalogue, config.dir, config.retention, realtime_now(), config.pins);
    if (!kept) {
      // A retention error is counted and logged but does not stop archiving, so it leaves failed
      // and retry_at alone.
      stats->errors.fetch_add(1, std::memory_order_relaxed);
      say(LogPriority::kWarning, "archive retention failed: " + kept.error().message());
      return;
    }
    stats->removed.fetch_add(kept->removed, std::memory_order_relaxed);
    for (const std::string& f : kept->failures) say(LogPriority::kWarning, f);
    // Read after the removals, so the published totals reflect them.
    note_totals();
  }

  void note_totals() {
    Result<Catalogue::Totals> totals = catalogue->totals();
    if (!totals) return;  // the figures stay as they were until the next segment
    stats->oldest_ns.store(totals->oldest.value_or(0), std::memory_order_relaxed);
    stats->catalogued_bytes.store(totals->bytes, std::memory_order_relaxed);
    stats->catalogued_segments.store(totals->segments, std::memory_order_relaxed);
  }

  // Every mark the ring holds, for the segments that hold their positions
  // (a mark may be placed in the past, after its samples were archived).
  void note_marks() {
    Result<PlacedWindow, WindowFailure> all = place_in_ring(*ring, PositionSpan{}, facts.format);
    if (!all) return;
    std::vector<ArchivedMark> marks;
    for (const Mark& m : all->marks) {
      marks.push_back({run, m.id, m.position, m.time, m.label});
    }
    series->note_marks(std::move(marks));
  }

  // The ring lapped the archiver: [position, oldest) is lost. False when
  // that could not be recorded (a failure, tried again after the interval).
  bool lapped(uint64_t oldest) {
    // Rounded up to a whole frame, so reading resumes on the first channel: with 2 channels, 1001
    // becomes 1002.
    oldest = (oldest + channels() - 1) / channels() * channels();
    // Nothing is lost if the ring still holds position, and the caller simply reads again.
    if (oldest <= position) return true;
    // An estimate from the nominal rate, replaced below by the ring's own time for that position
    // when it has one.
    UnixNanos end = nominal_time(position, last_end, oldest);
    Result<PlacedWindow, WindowFailure> at =
        place_in_ring(*ring, FromPosition{oldest, uint64_t{0}}, facts.format);
    if (at && at->start_time) end = *at->start_time;
    // The end is held at or after last_end, so a clock that went back cannot give a gap of
    // negative length.
    const ArchiveGap gap{
        run, position, oldest - position, last_end, std::max(end, last_end), "ring_lapped"};
    const uint64_t resume = series->open_position().value_or(position);
    // The open segment is closed first, since a segment is described by one first position and a
    // sample count and cannot span a hole.
    if (Status closed = series->close(); !closed) {
      on_failure(closed.error(), resume);
      return false;
    }
    note_progress();
    if (Status added = catalogue->add_gap(gap); !added) {
      // position has not moved, so the retry finds the same loss again and records it, perhaps
      // longer by then.
      on_failure(added.error(), position);
      return false;
    }
    // Counted after the gap is stored, so a failed attempt that is repeated does not count the
    // loss twice.
    stats->lost_samples.fetch_add(gap.samples, std::memory_order_relaxed);
    say(LogPriority::kWarning,
        fmt::format("archive lost {} samples from position {}: the ring overwrote them first",
                    gap.samples, gap.position.value_or(0)));
    position = oldest;
    last_end = gap.end;
    return true;
  }

  void pump(bool final) {
    if (failed) {
      if (!final && std::chrono::steady_clock::now() < retry_at) return;
      // Room may come from retention as well as from outside.
      retain();
    }
    bool marks_noted = false;
    for (;;) {
      const uint64_t published = ring->published_total();
      // Lag is measured from the start of the open segment, which is not yet a finished file: with
      // 1000 published, 900 read and a segment open since 400, it is 600, not 100.
      const uint64_t behind = series->open_position().value_or(position);
      stats->lag_samples.store(published > behind ? published - behind : 0,
                               std::memory_order_relaxed);
      if (position >= published) return;
      // Cut to whole frames, within the room left in the segment. With 2 channels and 100001
      // samples waiting, the rounds take 65536 and 34464; the odd sample gives 0 and waits for the
      // rest of its frame.
      const uint64_t n = std::min({published - position, kArchivePieceSamples, series->room()}) /
                         channels() * channels();
      if (n == 0) return;
      // Once per pump, since it fetches all the marks the ring holds.
      if (!marks_noted) {
        note_marks();
        marks_noted = true;
      }
      buffer.resize(n);
      uint64_t copied = 0;
      // The cursor reads n samples from position; copy appends each piece to the buffer and
      // reports it as fully taken.
      RingCursor<S> cursor(*ring, PlacedWindow{}, FromPosition{position, n}, facts.format);
      auto copy = [&](const RingPiece<S>& piece) -> uint64_t {
        std::copy(piece.samples.begin(), piece.samples.end(),
                  buffer.begin() + static_cast<ptrdiff_t>(copied));
        copied += piece.samples.size();
        return piece.samples.size();
      };
      bool overtaken = false;
      bool recorded = true;
      for (;;) {
        auto step = cursor.next(n, copy);
        if (!step) {
          const WindowFailure& f = step.error();
          // The samples at position were overwritten before the read could begin. The error
          // carries the oldest position still held.
          if (f.kind == WindowFailure::Kind::OutOfRange && f.oldest) {
            recorded = lapped(*f.oldest);
            overtaken = true;
            break;
          }
          // A poisoned ring: nothing more can be read from it.
          on_failure(f.error, series->open_position().value_or(position));
          // No retry comes before the stop, when body() clears failed and makes its last pass.
          retry_at = std::chrono::steady_clock::time_point::max();
          return;
        }
        // The ring passed the reader during the copy. What was copied is discarded, and the ring
        // is asked again for its oldest position.
        if (*step == CursorStep::Overtaken) {
          overtaken = true;
          Result<PlacedWindow, WindowFailure> now =
              place_in_ring(*ring, PositionSpan{}, facts.format);
          if (now) recorded = lapped(now->placement.start);
          break;
        }
        if (*step == CursorStep::End) break;
      }
      // A lapped archiver whose gap or segment could not be recorded waits
      // for its retry like any other failure, rather than trying again at
      // once for as long as the disk stays full.
      if (!recorded) return;
      // Starts over from the position that lapped() set, with a fresh look at the published total.
      if (overtaken) continue;
      const PlacedWindow& w = cursor.window();
      // Times come from the ring where it knows them, otherwise from the end of the previous
      // piece, so that segments follow on from each other.
      const UnixNanos start = w.start_time.value_or(last_end != 0 ? last_end : facts.started);
      const UnixNanos end = w.end_time.value_or(nominal_time(position, start, position + n));
      std::vector<ArchiveGap> gaps;
      for (const Gap& g : w.gaps) {
        // A gap in the ring has a start time and a length in samples; its end follows from the
        // nominal rate.
        const UnixNanos gap_end = nominal_time(g.position, g.time, g.end());
        gaps.push_back({run, g.position, g.samples, g.time, gap_end, gap_cause_word(g.cause)});
      }
      series->note_gaps(gaps);
      // Taken before the append. If no segment is open yet, this piece is the first and a retry
      // begins with it.
      const uint64_t resume = series->open_position().value_or(position);
      if (Status appended =
              series->append(position, start, end, std::span<const S>(buffer.data(), n));
          !appended) {
        on_failure(appended.error(), resume);
        return;
      }
      position += n;
      last_end = end;
      note_progress();
    }
  }
};

template <RingSampleType S>
Archiver<S>::Archiver(std::unique_ptr<State> state) : state_(std::move(state)) {}

template <RingSampleType S>
Archiver<S>::~Archiver() {
  // Joining here keeps the thread from outliving the State it works on.
  stop();
}

template <RingSampleType S>
Result<std::unique_ptr<Archiver<S>>> Archiver<S>::start(SharedRecorderPtr<S> ring,
                                                        ArchiveConfig config, ArchiveRunFacts facts,
                                                        std::shared_ptr<ArchiveStats> stats,
                                                        ArchiveLog log) {
  if (Status prepared = prepare_archive_dir(config.dir); !prepared)
    return fail(std::move(prepared).error());
  // Taken before the catalogue is opened, so that repairs and writes there come from one service
  // at a time.
  Result<ArchiveLock> lock = ArchiveLock::take(config.dir);
  if (!lock) return fail(std::move(lock).error());
  Result<OpenedArchive> opened = open_archive_for_writing(config.dir);
  if (!opened) return fail(std::move(opened).error());
  for (const std::string& note : opened->notes) {
    if (log) log(LogPriority::kWarning, note);
  }
  std::optional<Catalogue> catalogue(std::move(opened->catalogue));
  if (Status ended = end_killed_run(*catalogue, log); !ended) return fail(std::move(ended).error());
  // Read across all runs, because the downtime reaches back to whichever segment was archived
  // last.
  Result<std::optional<SegmentRecord>> last = catalogue->last_segment();
  if (!last) return fail(std::move(last).error().context("failed to read the archive catalogue"));
  ArchiveRun run{0, facts.started, facts.format, facts.source, facts.ring_file, std::nullopt};
  Result<int64_t> id = catalogue->begin_run(run);
  if (!id)
    return fail(std::move(id).error().context("failed to record the run in the archive catalogue"));
  // What no run recorded, between the last segment archived and this run.
  if (*last && (*last)->end < facts.started) {
    // No samples were counted while nothing ran, so the gap has no position and 0 samples, just
    // times.
    const ArchiveGap downtime{*id, std::nullopt, 0, (*last)->end, facts.started, "downtime"};
    if (Status added = catalogue->add_gap(downtime); !added) return fail(std::move(added).error());
  }

  auto state = std::make_unique<State>();
  state->ring = std::move(ring);
  state->config = std::move(config);
  state->facts = facts;
  // A caller that passes no stats gets a private set, so the rest of the code need not test for
  // null.
  state->stats = stats ? std::move(stats) : std::make_shared<ArchiveStats>();
  state->log = std::move(log);
  state->lock = std::move(*lock);
  // The catalogue moves to its final place before the series is built on it.
  state->catalogue.emplace(std::move(*catalogue));
  state->run = *id;
  state->stats->run.store(*id, std::memory_order_relaxed);
  state->last_end = facts.started;
  state->series.emplace(*state->catalogue, state->config.dir, facts.format, *id,
                        segment_samples_for(facts.format, state->config.segment_seconds),
                        state->stats.get());
  // Runs on the caller's thread, which is fine because the worker does not exist yet. It also
  // fills in the totals left by earlier runs.
  state->retain();
  // The State stays at the same heap address when its unique_ptr moves into the Archiver, so the
  // raw pointer stays valid.
  State* s = state.get();
  Result<Worker> worker = Worker::start(
      "archiver", [s] { s->body(); },
      [s] {
        MutexLock lock(s->mutex);
        // Set under the mutex, so the flag cannot change between the thread's test of it and its
        // wait, and the wake-up is not lost.
        s->stop_requested = true;
        s->wake.notify_all();
      });
  if (!worker) return fail(std::move(worker).error());
  state->worker = std::move(*worker);
  return std::unique_ptr<Archiver>(new Archiver(std::move(state)));
}

template <RingSampleType S>
void Archiver<S>::stop() {
  if (!state_) return;
  state_->worker.stop();
  // Released after the worker has stopped, as its last pump still reads from the ring.
  state_->ring.reset();
}

// The member bodies are in this source file, so the templates the header declares extern have to
// be instantiated here.
#define AURALITH_INSTANTIATE(S) template class Archiver<S>;
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
