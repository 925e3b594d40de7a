#include "readers/live_stream.h"

#include <algorithm>

#include <fmt/format.h>

#include "codec/encode.h"
#include "codec/wav.h"
#include "ring/ring_cursor.h"

namespace auralith {

namespace {

// The encoder's output is handed on after every piece, so its own buffer
// need hold no more than one piece's output at a time.
constexpr size_t kLiveFlacOut = 64 * 1024;
// The Ogg pages of one piece of samples: a piece is at most about 2 s of
// audio (16 384 samples of mono at 8 kHz), under 128 KiB at the highest
// bitrate.
constexpr uint64_t kLiveOpusOut = 128 * 1024;

// An open-ended WAV header: the data size is unknown, so both 32-bit size
// fields say 0xFFFFFFFF (the RIFF size at byte 4, the data size in the last
// four bytes of the header, whatever the form of its fmt chunk).
std::vector<uint8_t> open_ended_wav_header(const WavFormat& wav) {
  std::vector<uint8_t> header(wav_header_size(wav, 0));
  write_wav_header(wav, 0, header.data());
  std::fill_n(header.begin() + 4, 4, uint8_t{0xff});
  std::fill_n(header.end() - 4, 4, uint8_t{0xff});
  return header;
}

}  // namespace

template <RingSampleType S>
uint64_t live_stream_memory(const LiveEncoding& encoding, const StreamFormat& stream) {
  if (std::holds_alternative<OggOpusEncoding>(encoding)) {
    // A piece of samples, the writer, and the pages of one piece.
    return kLivePieceSamples * sizeof(S) + ogg_opus_memory(stream) + kLiveOpusOut;
  }
  const SliceFormat format = std::get<SliceFormat>(encoding);
  if (format == SliceFormat::Flac) {
    // A piece of samples, the encoder, and about one piece of its output.
    return kLivePieceSamples * sizeof(S) * 2 + flac_encoder_memory(kLiveFlacOut);
  }
  const uint64_t out_bps = format == SliceFormat::Wav ? kWavSampleBytes<S> : sizeof(S);
  return kMaxWavHeaderSize + kLivePieceSamples * out_bps;
}

template <RingSampleType S>
Result<std::unique_ptr<LiveStream<S>>> LiveStream<S>::open(SharedRecorderPtr<S> ring,
                                                           uint64_t start,
                                                           const LiveEncoding& encoding,
                                                           const StreamFormat& stream) {
  std::unique_ptr<LiveStream> s(new LiveStream());
  s->ring_ = std::move(ring);
  s->stream_ = stream;
  s->position_ = start;
  if (const auto* opus = std::get_if<OggOpusEncoding>(&encoding)) {
    s->samples_.resize(kLivePieceSamples);
    // The header pages go out first, before any audio.
    auto writer = OggOpusWriter::start(stream, opus->bitrate, s->ready_);
    if (!writer) return fail(std::move(writer).error());
    s->opus_ = std::move(writer).value();
    return s;
  }
  const SliceFormat format = std::get<SliceFormat>(encoding);
  s->format_ = format;
  if (format == SliceFormat::Flac) {
    s->samples_.resize(kLivePieceSamples);
    LiveStream* self = s.get();
    // No total: the stream header says the length is unknown.
    auto encoder = FlacEncoder::start(
        stream, 0,
        [self](std::span<const uint8_t> bytes) -> Status {
          self->ready_.insert(self->ready_.end(), bytes.begin(), bytes.end());
          return {};
        },
        kLiveFlacOut);
    if (!encoder) return fail(std::move(encoder).error());
    s->encoder_ = std::move(encoder).value();
    if (Status flushed = s->encoder_->flush(); !flushed) return fail(std::move(flushed).error());
    return s;
  }
  if (format == SliceFormat::Wav) {
    const WavFormat wav = wav_format_for<S>(stream.sample_rate, stream.channels);
    if (Status checked = check_wav_format(wav); !checked) return fail(std::move(checked).error());
    s->out_bps_ = kWavSampleBytes<S>;
    s->ready_ = open_ended_wav_header(wav);
  }
  s->staging_.resize(kLivePieceSamples * s->out_bps_);
  return s;
}

template <RingSampleType S>
Result<uint64_t> LiveStream<S>::copy_piece() {
  const uint64_t channels = std::max<uint64_t>(stream_.channels, 1);
  const uint64_t published = ring_->published_total();
  if (published <= position_) return uint64_t{0};
  const uint64_t n = std::min(published - position_, kLivePieceSamples) / channels * channels;
  if (n == 0) return uint64_t{0};
  // Placed afresh in the hold that copies the piece: the samples are those
  // at the stream's positions, or the piece is refused.
  RingCursor<S> cursor(*ring_, PlacedWindow{}, FromPosition{position_, n}, stream_);
  uint64_t copied = 0;
  auto copy = [&](const RingPiece<S>& piece) -> uint64_t {
    const std::span<const S> in = piece.samples;
    if (!samples_.empty()) {
      std::copy(in.begin(), in.end(), samples_.begin());
    } else {
      const SliceFormat as = copy_format_for<S>(format_, cursor.window().peak_bound);
      encode_span(as, in.data(), in.size(), staging_.data());
    }
    copied = in.size();
    return copied;
  };
  auto step = cursor.next(n, copy);
  if (!step) {
    const WindowFailure& f = step.error();
    if (f.kind == WindowFailure::Kind::OutOfRange) {
      return fail(AppError(fmt::format(
          "stream overtaken by the recorder at position {}: its client fell a whole ring behind",
          position_)));
    }
    return fail(f.error);
  }
  position_ += copied;
  return copied;
}

template <RingSampleType S>
Result<std::span<const uint8_t>> LiveStream<S>::next() {
  if (!ready_sent_ && !ready_.empty()) {
    ready_sent_ = true;
    return std::span<const uint8_t>(ready_);
  }
  ready_.clear();
  ready_sent_ = false;
  for (;;) {
    auto copied = copy_piece();
    if (!copied) return fail(std::move(copied).error());
    if (*copied == 0) return std::span<const uint8_t>();
    const std::span<const S> piece(samples_.data(), *copied);
    Status encoded;
    if (opus_) {
      encoded = opus_->append(piece);
    } else if (encoder_) {
      encoded = encoder_->append(piece);
      if (encoded) encoded = encoder_->flush();
    } else {
      return std::span<const uint8_t>(staging_.data(), *copied * out_bps_);
    }
    if (!encoded) return fail(std::move(encoded).error());
    // The encoder holds back a partial block or page: with nothing out yet,
    // the next piece may complete it.
    if (!ready_.empty()) {
      ready_sent_ = true;
      return std::span<const uint8_t>(ready_);
    }
  }
}

#define AURALITH_INSTANTIATE(S) \
  template class LiveStream<S>; \
  template uint64_t live_stream_memory<S>(const LiveEncoding&, const StreamFormat&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
