#include "readers/window_stream.h"

#include <algorithm>
#include <limits>

#include "codec/encode.h"
#include "codec/flac.h"
#include "codec/wav.h"
#include "codec/wav_cues.h"

namespace auralith {

namespace {

WindowFailure encoding_failure(AppError error) {
  return WindowFailure{WindowFailure::Kind::Encoding, std::move(error)};
}

}  // namespace

// The window samples the writer can reach within `horizon` pushes: those
// whose slack (capacity - e - c + off) is below it. A window the ring cannot
// hold is refused before any copy, and an empty one is the header alone.
uint64_t samples_to_rescue(const WindowStreamPlan& plan, uint64_t capacity) {
  const uint64_t e = plan.end_back_samples;
  const uint64_t c = plan.count_samples;
  if (c == 0 || c > capacity || e > capacity - c) return 0;
  const uint64_t slack = capacity - e - c;
  return plan.horizon_samples > slack ? std::min(c, plan.horizon_samples - slack) : 0;
}

template <RingSampleType S>
uint64_t window_stream_memory(const WindowStreamPlan& plan, uint64_t capacity) {
  const uint64_t c = plan.count_samples;
  const uint64_t out_bps = plan.format == SliceFormat::Wav ? kWavSampleBytes<S> : sizeof(S);
  // The header this window's image gets: RF64 adds a ds64 chunk to a long one.
  uint64_t data_bytes = 0;
  if (__builtin_mul_overflow(c, out_bps, &data_bytes)) data_bytes = UINT64_MAX;
  const uint64_t header =
      plan.format == SliceFormat::Wav
          ? wav_header_size(wav_format_for<S>(plan.sample_rate, plan.channels), data_bytes)
          : 0;
  if (c == 0 || c > capacity || plan.end_back_samples > capacity - c) return header;
  const uint64_t rescued = samples_to_rescue(plan, capacity);
  const uint64_t piece = std::min(kStreamPieceSamples, c - rescued);
  return header + (rescued + piece) * out_bps;
}

template <RingSampleType S>
Result<std::optional<uint64_t>, WindowFailure> window_body_size(const PlacedWindow& placed,
                                                                const WindowStreamPlan& plan) {
  const uint64_t c = placed.placement.count;
  const WavFormat wav = wav_format_for<S>(plan.sample_rate, plan.channels);
  if (plan.format == SliceFormat::Raw) return std::optional<uint64_t>(c * sizeof(S));
  if (plan.format == SliceFormat::Flac) {
    Status checked = check_flac_stream({plan.sample_rate, plan.channels, SampleTraits<S>::format});
    if (checked) checked = check_whole_frames(wav, c);
    if (!checked) return fail(encoding_failure(std::move(checked).error()));
    return std::optional<uint64_t>();
  }
  Status checked = check_wav_format(wav);
  if (checked) checked = check_wav_image_size(wav, c);
  if (checked) checked = check_whole_frames(wav, c);
  if (!checked) return fail(encoding_failure(std::move(checked).error()));
  // As open lays the image out: header, samples, then the marks' chunks.
  const uint64_t data_bytes = c * kWavSampleBytes<S>;
  const size_t trailer =
      wav_cue_chunks(wav_cues_for(placed.marks, placed.placement.start, c, plan.channels)).size();
  return std::optional<uint64_t>(wav_header_size(wav, data_bytes, trailer) + data_bytes + trailer);
}

template <RingSampleType S>
Result<std::unique_ptr<WindowStream<S>>, WindowFailure> WindowStream<S>::open(
    SharedRecorderPtr<S> ring, const WindowStreamPlan& plan) {
  auto placed = place_plan(*ring, plan);
  if (!placed) return fail(std::move(placed).error());
  return open(std::move(ring), std::move(placed).value(), plan);
}

template <RingSampleType S>
Result<std::unique_ptr<WindowStream<S>>, WindowFailure> WindowStream<S>::open(
    SharedRecorderPtr<S> ring, PlacedWindow placed, const WindowStreamPlan& plan) {
  if (plan.format == SliceFormat::Flac) {
    // FlacWindowStream encodes the samples of a window.
    return fail(encoding_failure(AppError("FLAC windows are encoded by FlacWindowStream")));
  }
  const uint64_t c = placed.placement.count;
  size_t header_bytes = 0;
  size_t out_bps = sizeof(S);
  WavFormat wav;
  if (plan.format == SliceFormat::Wav) {
    wav = wav_format_for<S>(plan.sample_rate, plan.channels);
    Status checked = check_wav_format(wav);
    if (checked) checked = check_wav_image_size(wav, c);
    if (checked) checked = check_whole_frames(wav, c);
    if (!checked) return fail(encoding_failure(std::move(checked).error()));
    out_bps = kWavSampleBytes<S>;
    header_bytes = wav_header_size(wav, c * out_bps);
  }

  // The rescue is sized by the plan, as the memory asked for was.
  const uint64_t rescued = samples_to_rescue(plan, placed.counters.capacity);
  std::unique_ptr<WindowStream> s(new WindowStream());
  s->ring_ = std::move(ring);
  s->cursor_.emplace(*s->ring_, std::move(placed));
  s->out_bps_ = out_bps;
  s->size_ = header_bytes + c * out_bps;
  s->format_ = plan.format;
  s->copy_format_ = plan.format;
  s->rescued_ = rescued;
  // Both buffers are filled (and so faulted in) before the lock is taken.
  s->head_.resize(header_bytes + rescued * out_bps);
  s->staging_.resize(std::min(kStreamPieceSamples, c - rescued) * out_bps);
  if (plan.format == SliceFormat::Wav) write_wav_header(wav, c * out_bps, s->head_.data());
  if (c == 0) return s;

  // The encoding is chosen in the hold that places the window again: every
  // sample of it was pushed by then.
  WindowStream* self = s.get();
  uint8_t* body = s->head_.data() + header_bytes;
  auto rescue = [self, body](const RingPiece<S>& piece) -> uint64_t {
    if (piece.offset == 0) {
      self->copy_format_ = copy_format_for<S>(self->format_, self->cursor_->window().peak_bound);
    }
    encode_span(self->copy_format_, piece.samples.data(), piece.samples.size(),
                body + piece.offset * self->out_bps_);
    return piece.samples.size();
  };
  auto nothing_to_prepare = [](uint64_t, uint64_t) {};
  if (auto read = s->cursor_->read_now(rescued, kStreamPieceSamples, nothing_to_prepare, rescue);
      !read) {
    return fail(std::move(read).error());
  }
  s->copy_format_ = copy_format_for<S>(plan.format, s->cursor_->window().peak_bound);
  if (plan.format == SliceFormat::Wav) {
    // The window is placed for good by now, and its marks with it: they
    // follow the samples, and the header counts them in the RIFF size.
    const PlacedWindow& w = s->cursor_->window();
    s->trailer_ =
        wav_cue_chunks(wav_cues_for(w.marks, w.placement.start, w.placement.count, plan.channels));
    if (!s->trailer_.empty()) {
      const uint64_t data_bytes = c * out_bps;
      const size_t with_marks = wav_header_size(wav, data_bytes, s->trailer_.size());
      // Marks that carry an image just past the RIFF limit make it RF64.
      if (with_marks != header_bytes) {
        s->head_.insert(s->head_.begin() + 12, with_marks - header_bytes, uint8_t{0});
      }
      write_wav_header(wav, data_bytes, s->head_.data(), s->trailer_.size());
      s->size_ = with_marks + data_bytes + s->trailer_.size();
    }
  }
  return s;
}

template <RingSampleType S>
Result<std::span<const uint8_t>> WindowStream<S>::next() {
  if (!head_sent_) {
    head_sent_ = true;
    if (!head_.empty()) return std::span<const uint8_t>(head_);
  }
  // Sent already: the rescued copy is no longer needed.
  if (!head_.empty()) std::vector<uint8_t>().swap(head_);
  if (cursor_->remaining() == 0) {
    if (trailer_sent_ || trailer_.empty()) return std::span<const uint8_t>();
    trailer_sent_ = true;
    return std::span<const uint8_t>(trailer_);
  }
  uint64_t copied = 0;
  auto copy = [&](const RingPiece<S>& piece) -> uint64_t {
    encode_span(copy_format_, piece.samples.data(), piece.samples.size(), staging_.data());
    copied = piece.samples.size();
    return copied;
  };
  auto step = cursor_->next(kStreamPieceSamples, copy);
  if (!step) return fail(std::move(step).error().error);
  if (*step == CursorStep::Overtaken) return fail(window_overtaken());
  return std::span<const uint8_t>(staging_.data(), copied * out_bps_);
}

#define AURALITH_INSTANTIATE(S)                                                 \
  template class WindowStream<S>;                                               \
  template uint64_t window_stream_memory<S>(const WindowStreamPlan&, uint64_t); \
  template Result<std::optional<uint64_t>, WindowFailure> window_body_size<S>(  \
      const PlacedWindow&, const WindowStreamPlan&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
