#include "readers/flac_window_stream.h"

#include <algorithm>
#include <utility>

#include "codec/encode.h"
#include "codec/wav.h"

namespace auralith {

template <RingSampleType S>
uint64_t flac_window_stream_memory(const WindowStreamPlan& plan, uint64_t capacity) {
  WindowStreamPlan raw = plan;
  raw.format = SliceFormat::Raw;
  return window_stream_memory<S>(raw, capacity) + flac_encoder_memory(kFlacStreamPiece) +
         2 * kFlacStreamPiece;
}

template <RingSampleType S>
Result<std::unique_ptr<FlacWindowStream<S>>, WindowFailure> FlacWindowStream<S>::open(
    SharedRecorderPtr<S> ring, const WindowStreamPlan& plan) {
  auto placed = place_plan(*ring, plan);
  if (!placed) return fail(std::move(placed).error());
  return open(std::move(ring), std::move(placed).value(), plan);
}

template <RingSampleType S>
Result<std::unique_ptr<FlacWindowStream<S>>, WindowFailure> FlacWindowStream<S>::open(
    SharedRecorderPtr<S> ring, PlacedWindow placed, const WindowStreamPlan& plan) {
  const uint64_t c = placed.placement.count;
  const StreamFormat format{plan.sample_rate, plan.channels, SampleTraits<S>::format};
  auto encoding_failure = [](AppError error) {
    return fail(WindowFailure{WindowFailure::Kind::Encoding, std::move(error)});
  };
  if (Status ok = check_flac_stream(format); !ok) return encoding_failure(std::move(ok).error());
  if (Status whole = check_whole_frames(wav_format_for<S>(plan.sample_rate, plan.channels), c);
      !whole) {
    return encoding_failure(std::move(whole).error());
  }

  const uint64_t rescued = samples_to_rescue(plan, placed.counters.capacity);
  std::unique_ptr<FlacWindowStream> s(new FlacWindowStream());
  s->ring_ = std::move(ring);
  s->cursor_.emplace(*s->ring_, std::move(placed));
  // Both sample buffers are filled (and so faulted in) before the lock is
  // taken; one full output piece and the finish's tail fit without a
  // reallocation between.
  s->rescued_.resize(rescued);
  s->staging_.resize(std::min(kStreamPieceSamples, c - rescued));
  s->ready_.reserve(2 * kFlacStreamPiece);
  FlacWindowStream* self = s.get();
  if (c > 0) {
    auto rescue = [self](const RingPiece<S>& piece) -> uint64_t {
      std::copy(piece.samples.begin(), piece.samples.end(), self->rescued_.begin() + piece.offset);
      return piece.samples.size();
    };
    auto nothing_to_prepare = [](uint64_t, uint64_t) {};
    if (auto read = s->cursor_->read_now(rescued, kStreamPieceSamples, nothing_to_prepare, rescue);
        !read) {
      return fail(std::move(read).error());
    }
  }
  // Started once the window is placed for good, so its marks go in the
  // stream's header.
  const PlacedWindow& w = s->cursor_->window();
  const std::vector<std::string> tags =
      flac_mark_tags(w.marks, w.placement.start, w.placement.count, plan.channels);
  auto encoder = FlacEncoder::start(
      format, c,
      [self](std::span<const uint8_t> bytes) -> Status {
        self->ready_.insert(self->ready_.end(), bytes.begin(), bytes.end());
        return {};
      },
      kFlacStreamPiece, tags);
  if (!encoder) return encoding_failure(std::move(encoder).error());
  s->encoder_ = std::move(encoder).value();
  return s;
}

template <RingSampleType S>
Result<std::span<const uint8_t>> FlacWindowStream<S>::next() {
  // What the last call handed out has been sent.
  ready_.clear();
  // The encoder passes its output on a whole piece at a time, so several
  // pieces of samples may go in before a piece of output comes out. Samples
  // go in at most one ring piece's worth at a time, so one call adds at most
  // one piece of output.
  while (ready_.empty() && !finished_) {
    if (pending_.empty()) {
      if (!rescue_taken_) {
        rescue_taken_ = true;
        pending_ = rescued_;
        if (!pending_.empty()) continue;
      }
      // Encoded already: the rescued copy is no longer needed.
      if (!rescued_.empty()) std::vector<S>().swap(rescued_);
      uint64_t copied = 0;
      auto copy = [&](const RingPiece<S>& piece) -> uint64_t {
        std::copy(piece.samples.begin(), piece.samples.end(), staging_.begin());
        copied = piece.samples.size();
        return copied;
      };
      auto step = cursor_->remaining() == 0 ? Result<CursorStep, WindowFailure>(CursorStep::End)
                                            : cursor_->next(kStreamPieceSamples, copy);
      if (!step) return fail(std::move(step).error().error);
      if (*step == CursorStep::Overtaken) return fail(window_overtaken());
      if (*step == CursorStep::End) {
        finished_ = true;
        if (Status done = encoder_->finish(); !done) return fail(std::move(done).error());
        break;
      }
      pending_ = std::span<const S>(staging_.data(), copied);
    }
    const size_t n = std::min<size_t>(pending_.size(), kStreamPieceSamples);
    if (Status added = encoder_->append(pending_.first(n)); !added) {
      return fail(std::move(added).error());
    }
    pending_ = pending_.subspan(n);
  }
  return std::span<const uint8_t>(ready_);
}

#define AURALITH_INSTANTIATE(S)       \
  template class FlacWindowStream<S>; \
  template uint64_t flac_window_stream_memory<S>(const WindowStreamPlan&, uint64_t);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
