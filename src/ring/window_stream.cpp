#include "ring/window_stream.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "ring/encode.h"
#include "ring/wav.h"

namespace auralith {

namespace {

WindowFailure failure(WindowFailure::Kind kind, AppError error) {
  return WindowFailure{kind, std::move(error)};
}

// Window samples the writer can reach within `horizon` pushes: those whose
// slack (capacity - e - c + off) is below it.
uint64_t rescue_count(uint64_t horizon, uint64_t slack, uint64_t count) {
  return horizon > slack ? std::min(count, horizon - slack) : 0;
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
  {
    auto guard = ring->lock();
    if (guard.poisoned()) return fail(failure(WindowFailure::Kind::Unavailable, AppError("recorder unavailable")));
    if (auto located = locate_window(guard->counters(), e, c); !located) {
      return fail(failure(WindowFailure::Kind::OutOfRange, std::move(located).error()));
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

  std::unique_ptr<WindowStream> s(new WindowStream());
  s->ring_ = std::move(ring);
  s->count_ = c;
  s->end_back_ = e;
  s->out_bps_ = out_bps;
  s->size_ = header_bytes + c * out_bps;
  s->copy_format_ = plan.format;
  // An empty window (whatever end_back_samples is) is the header alone.
  const uint64_t slack = c == 0 ? 0 : capacity - e - c;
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
      s->snap_ = guard->counters();
      // The length only grows, so a window that passed above passes again.
      auto located = locate_window(s->snap_, e, c);
      if (!located) return fail(failure(WindowFailure::Kind::OutOfRange, std::move(located).error()));
      s->start_ = *located;
      s->copy_format_ = copy_format_for<S>(plan.format, guard->peak_bound());
      if (rescued == 0) break;
    } else {
      if (writer_overtook(s->snap_, guard->total_written(), e, c, off)) {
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
    s->snap_ = guard->counters();
    auto located = locate_window(s->snap_, e, c);
    if (!located) return fail(failure(WindowFailure::Kind::OutOfRange, std::move(located).error()));
    s->start_ = *located;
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
