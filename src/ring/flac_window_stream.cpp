#include "ring/flac_window_stream.h"

#include <algorithm>
#include <utility>

#include "ring/encode.h"
#include "ring/wav.h"

namespace auralith {

uint64_t flac_window_stream_memory(const WindowStreamPlan& plan, uint64_t capacity,
                                   size_t bytes_per_sample) {
  WindowStreamPlan raw = plan;
  raw.format = SliceFormat::Raw;
  return window_stream_memory(raw, capacity, bytes_per_sample) +
         flac_encoder_memory(kFlacStreamPiece) + 2 * kFlacStreamPiece;
}

template <RingSampleType S>
Result<std::unique_ptr<FlacWindowStream<S>>, WindowFailure> FlacWindowStream<S>::open(
    SharedRecorderPtr<S> ring, const WindowStreamPlan& plan) {
  WindowStreamPlan raw = plan;
  raw.format = SliceFormat::Raw;
  auto samples = WindowStream<S>::open(std::move(ring), raw);
  if (!samples) return fail(std::move(samples).error());

  const StreamFormat format{plan.sample_rate, plan.channels, SampleTraits<S>::format};
  auto encoding_failure = [](AppError error) {
    return fail(WindowFailure{WindowFailure::Kind::Encoding, std::move(error)});
  };
  if (Status ok = check_flac_stream(format); !ok) return encoding_failure(std::move(ok).error());
  if (Status whole = check_whole_frames(wav_format_for<S>(plan.sample_rate, plan.channels),
                                        plan.count_samples);
      !whole) {
    return encoding_failure(std::move(whole).error());
  }

  std::unique_ptr<FlacWindowStream> s(new FlacWindowStream());
  s->samples_ = std::move(samples).value();
  // One full piece and the finish's tail, without a reallocation between.
  s->ready_.reserve(2 * kFlacStreamPiece);
  FlacWindowStream* self = s.get();
  auto encoder = FlacEncoder::start(
      format, plan.count_samples,
      [self](std::span<const uint8_t> bytes) -> Status {
        self->ready_.insert(self->ready_.end(), bytes.begin(), bytes.end());
        return {};
      },
      kFlacStreamPiece);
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
  // go in at most one raw piece's worth at a time (the rescued part comes as
  // one large piece), so one call adds at most one piece of output.
  while (ready_.empty() && !finished_) {
    if (pending_.empty()) {
      auto piece = samples_->next();
      if (!piece) return fail(std::move(piece).error());
      if (piece->empty()) {
        finished_ = true;
        if (Status done = encoder_->finish(); !done) return fail(std::move(done).error());
        break;
      }
      pending_ = std::span<const S>(reinterpret_cast<const S*>(piece->data()),
                                    piece->size() / sizeof(S));
    }
    const size_t n = std::min<size_t>(pending_.size(), kStreamPieceSamples);
    if (Status added = encoder_->append(pending_.first(n)); !added) {
      return fail(std::move(added).error());
    }
    pending_ = pending_.subspan(n);
  }
  return std::span<const uint8_t>(ready_);
}

template class FlacWindowStream<float>;
template class FlacWindowStream<int16_t>;
template class FlacWindowStream<uint16_t>;

}  // namespace auralith
