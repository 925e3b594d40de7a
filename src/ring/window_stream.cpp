#include "ring/window_stream.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "ring/encode.h"
#include "ring/wav.h"

namespace auralith {

namespace {

WindowFailure failure(WindowFailure::Kind kind, AppError error,
                      std::optional<uint64_t> oldest = std::nullopt) {
  return WindowFailure{kind, std::move(error), oldest};
}

// Window samples the writer can reach within `horizon` pushes: those whose
// slack (capacity - e - c + off) is below it.
uint64_t rescue_count(uint64_t horizon, uint64_t slack, uint64_t count) {
  return horizon > slack ? std::min(count, horizon - slack) : 0;
}

// Where a window at fixed positions lies in `snap`, or why it is not held.
Result<uint64_t, WindowFailure> fixed_end_back(const RingCounters& snap, uint64_t start,
                                               uint64_t count) {
  const uint64_t oldest = snap.total_written - snap.len;
  if (count > 0 && start < oldest) {
    return fail(failure(WindowFailure::Kind::OutOfRange,
                        AppError(fmt::format("start {} is no longer held; the oldest position "
                                             "held is {}",
                                             start, oldest)),
                        oldest));
  }
  uint64_t end = 0;
  if (__builtin_add_overflow(start, count, &end) || end > snap.total_written) {
    return fail(failure(WindowFailure::Kind::OutOfRange,
                        AppError(fmt::format("requested window ends after the newest sample; "
                                             "the next position is {}",
                                             snap.total_written)),
                        oldest));
  }
  return snap.total_written - end;
}

}  // namespace

uint64_t window_stream_memory(const WindowStreamPlan& plan, uint64_t capacity,
                              size_t bytes_per_sample) {
  const uint64_t e = plan.end_back_samples;
  const uint64_t c = plan.count_samples;
  // The header this window's image gets: RF64 adds a ds64 chunk to a long one.
  const WavFormat wav{.sample_rate = plan.sample_rate,
                      .channels = plan.channels,
                      .bits_per_sample = static_cast<uint16_t>(bytes_per_sample * 8),
                      .kind = bytes_per_sample == 4 ? WavSampleKind::Float : WavSampleKind::Integer};
  uint64_t data_bytes = 0;
  if (__builtin_mul_overflow(c, uint64_t{bytes_per_sample}, &data_bytes)) data_bytes = UINT64_MAX;
  const uint64_t header = plan.format == SliceFormat::Wav ? wav_header_size(wav, data_bytes) : 0;
  if (c == 0 || c > capacity || e > capacity - c) return header;  // refused before any copy
  const uint64_t rescued = rescue_count(plan.horizon_samples, capacity - e - c, c);
  const uint64_t piece = std::min(kStreamPieceSamples, c - rescued);
  return header + (rescued + piece) * bytes_per_sample;
}

template <RingSampleType S>
Result<void, WindowFailure> WindowStream<S>::place(const RingCounters& snap,
                                                   const RingTimeline& timeline,
                                                   const WindowStreamPlan& plan) {
  const uint64_t c = plan.count_samples;
  if (plan.start_position) {
    auto e = fixed_end_back(snap, *plan.start_position, c);
    if (!e) return fail(std::move(e).error());
    end_back_ = *e;
  } else {
    if (auto located = locate_window(snap, plan.end_back_samples, c); !located) {
      return fail(failure(WindowFailure::Kind::OutOfRange, std::move(located).error()));
    }
    // An empty window may name more samples after it than are held.
    end_back_ = std::min(plan.end_back_samples, snap.len);
  }
  snap_ = snap;
  placement_ = {snap.total_written - end_back_ - c, c, !plan.start_position.has_value()};
  const uint64_t oldest_index = snap.len == snap.capacity ? snap.head : 0;
  start_ = c == 0 ? 0 : (oldest_index + (snap.len - end_back_ - c)) % snap.capacity;
  start_time_ = timeline.clock().time_of(placement_.start);
  gaps_ = timeline.gaps().overlapping(placement_.start, placement_.end());
  return {};
}

template <RingSampleType S>
Result<std::unique_ptr<WindowStream<S>>, WindowFailure> WindowStream<S>::open(
    SharedRecorderPtr<S> ring, const WindowStreamPlan& plan) {
  const uint64_t e = plan.end_back_samples;
  const uint64_t c = plan.count_samples;
  if (plan.format == SliceFormat::Flac) {
    // FlacWindowStream encodes the raw stream of a window.
    return fail(failure(WindowFailure::Kind::Encoding,
                        AppError("FLAC windows are encoded by FlacWindowStream")));
  }
  uint64_t capacity = 0;
  std::unique_ptr<WindowStream> s(new WindowStream());
  {
    auto guard = ring->lock();
    if (guard.poisoned()) return fail(failure(WindowFailure::Kind::Unavailable, AppError("recorder unavailable")));
    if (auto placed = s->place(guard->counters(), guard.timeline(), plan); !placed) {
      return fail(std::move(placed).error());
    }
    capacity = guard->capacity();
  }

  size_t header_bytes = 0;
  size_t out_bps = sizeof(S);
  WavFormat wav;
  if (plan.format == SliceFormat::Wav) {
    wav = wav_format_for<S>(plan.sample_rate, plan.channels);
    Status checked = check_wav_format(wav);
    if (checked) checked = check_wav_image_size(wav, c);
    if (checked) checked = check_whole_frames(wav, c);
    if (!checked) return fail(failure(WindowFailure::Kind::Encoding, std::move(checked).error()));
    out_bps = kWavSampleBytes<S>;
    header_bytes = wav_header_size(wav, c * out_bps);
  }

  s->ring_ = std::move(ring);
  s->count_ = c;
  s->out_bps_ = out_bps;
  s->size_ = header_bytes + c * out_bps;
  s->copy_format_ = plan.format;
  // An empty window (whatever end_back_samples is) is the header alone. The
  // rescue is sized by the plan, as the memory asked for was.
  const uint64_t slack = c == 0 || c > capacity || e > capacity - c ? 0 : capacity - e - c;
  const uint64_t rescued = c == 0 ? 0 : rescue_count(plan.horizon_samples, slack, c);
  s->rescued_ = rescued;
  // Both buffers are filled (and so faulted in) before the lock is taken.
  s->head_.resize(header_bytes + rescued * out_bps);
  s->staging_.resize(std::min(kStreamPieceSamples, c - rescued) * out_bps);
  if (plan.format == SliceFormat::Wav) {
    write_wav_header(wav, c * out_bps, s->head_.data());
  }
  if (c == 0) return s;
  uint8_t* body = s->head_.data() + header_bytes;

  // The snapshot and the first rescued piece share one hold: a window
  // reaching back to the oldest sample has no slack at all. Later pieces go
  // oldest first, so each piece's check covers the whole piece.
  SharedRecorder<S>& shared = *s->ring_;
  bool overtaken = false;
  for (uint64_t off = 0; off < rescued || off == 0;) {
    const bool first = off == 0;
    if (!first) shared.yield_to_waiters();
    auto guard = shared.lock();
    if (guard.poisoned()) return fail(failure(WindowFailure::Kind::Unavailable, AppError("recorder unavailable")));
    if (first) {
      // The length only grows, so a window counted back that passed above
      // passes again; one at fixed positions may have been overwritten since.
      if (auto placed = s->place(guard->counters(), guard.timeline(), plan); !placed) {
        return fail(std::move(placed).error());
      }
      s->copy_format_ = copy_format_for<S>(plan.format, guard->peak_bound());
      if (rescued == 0) break;
    } else {
      if (writer_overtook(s->snap_, guard->total_written(), s->end_back_, c, off)) {
        overtaken = true;
        break;
      }
    }
    const uint64_t index = (s->start_ + off) % capacity;
    const uint64_t n = std::min({kStreamPieceSamples, rescued - off, capacity - index});
    encode_span(s->copy_format_, guard->samples() + index, n, body + off * out_bps);
    off += n;
  }

  if (overtaken) {
    // The writer got to the rescued part first: take the snapshot again and
    // rescue under one hold. The part is at most `horizon` samples.
    auto guard = shared.lock();
    if (guard.poisoned()) return fail(failure(WindowFailure::Kind::Unavailable, AppError("recorder unavailable")));
    if (auto placed = s->place(guard->counters(), guard.timeline(), plan); !placed) {
      return fail(std::move(placed).error());
    }
    for (uint64_t off = 0; off < rescued;) {
      const uint64_t index = (s->start_ + off) % capacity;
      const uint64_t n = std::min(rescued - off, capacity - index);
      encode_span(s->copy_format_, guard->samples() + index, n, body + off * out_bps);
      off += n;
    }
  }
  s->off_ = rescued;
  return s;
}

template <RingSampleType S>
Result<std::span<const uint8_t>> WindowStream<S>::next() {
  if (!head_sent_) {
    head_sent_ = true;
    if (!head_.empty()) return std::span<const uint8_t>(head_);
  }
  if (off_ == count_) {
    // Nothing more to send: the rescued copy is no longer needed either.
    std::vector<uint8_t>().swap(head_);
    return std::span<const uint8_t>();
  }
  if (!head_.empty()) std::vector<uint8_t>().swap(head_);  // sent already
  const uint64_t capacity = snap_.capacity;
  const uint64_t index = (start_ + off_) % capacity;
  const uint64_t n = std::min({kStreamPieceSamples, count_ - off_, capacity - index});
  ring_->yield_to_waiters();
  auto guard = ring_->lock();
  if (guard.poisoned()) return fail(AppError("recorder unavailable"));
  if (writer_overtook(snap_, guard->total_written(), end_back_, count_, off_)) {
    return fail(AppError("window overtaken by the recorder before it was sent"));
  }
  encode_span(copy_format_, guard->samples() + index, n, staging_.data());
  off_ += n;
  return std::span<const uint8_t>(staging_.data(), n * out_bps_);
}

template class WindowStream<float>;
template class WindowStream<int16_t>;
template class WindowStream<uint16_t>;

}  // namespace auralith
