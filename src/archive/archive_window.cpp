/*
 * Plans and streams a window of one run whose beginning lies in archive segments and whose rest
 * may still be in the ring. plan_archive_window turns an address into positions, checks that
 * segments cover everything before `ring_from`, and gives nothing when they do not.
 * ArchiveWindowStream::open takes that plan and prepares the FLAC encoder or WAV header; next()
 * then has Impl::fill bring a piece of samples and encodes it. The span next() returns points into
 * a buffer the following call reuses, so it must be consumed first.
 */
#include "archive/archive_window.h"

#include <algorithm>

#include <fmt/format.h>

#include "archive/segment_reader.h"
#include "codec/encode.h"
#include "codec/flac.h"
#include "codec/wav.h"
#include "core/decimal_seconds.h"
#include "ring/ring_cursor.h"

namespace auralith {

namespace {

constexpr uint64_t kArchivePiece = 64 * 1024;
constexpr size_t kArchiveFlacOut = 64 * 1024;

// Frames from `from` to `t` at the nominal rate, rounded up: the first frame
// at or after `t`.
uint64_t frames_until(UnixNanos from, UnixNanos t, uint32_t rate) {
  if (t <= from) return 0;
  // Nanoseconds times the rate outgrow 64 bits after about four days at 48000 Hz, hence the wider
  // type. Rounding up at that rate, 20833 ns gives frame 1 and 20834 ns frame 2.
  const auto span = static_cast<unsigned __int128>(t - from) * rate;
  return static_cast<uint64_t>((span + kNanosPerSecond - 1) / kNanosPerSecond);
}

// The position of the first frame at or after `t` in segment `s`.
uint64_t position_in(const SegmentRecord& s, UnixNanos t, const StreamFormat& f) {
  // Positions count samples, so frames are multiplied by the channels: half a second into a stereo
  // 48000 Hz segment that starts at 96000 is 96000 + 24000 * 2 = 144000. A time past the segment
  // gives its end.
  const uint64_t ch = std::max<uint16_t>(f.channels, 1);
  return std::min(s.end_position(),
                  s.first_position + frames_until(s.start, t, f.sample_rate) * ch);
}

}  // namespace

uint64_t archive_window_memory(SliceFormat format, const StreamFormat& stream) {
  const uint64_t piece = kArchivePiece * 4 * 3;  // samples, decoder's frame, encoded
  (void)stream;
  if (format == SliceFormat::Flac) return piece + flac_encoder_memory(kArchiveFlacOut) + (1 << 20);
  return piece + kMaxWavHeaderSize + (1 << 20);  // and a decoder's state
}

Result<std::optional<ArchiveWindowPlan>> plan_archive_window(const ArchiveLocation& where,
                                                             const WindowAddress& address,
                                                             const StreamFormat& format,
                                                             uint64_t oldest, uint64_t newest) {
  using Plan = std::optional<ArchiveWindowPlan>;
  const uint64_t ch = std::max<uint16_t>(format.channels, 1);
  Result<Catalogue> catalogue = Catalogue::open(where.dir, /*create=*/false);
  if (!catalogue) return fail(std::move(catalogue).error());
  int64_t run = where.run;
  uint64_t start = 0;
  uint64_t end = 0;
  if (const auto* p = std::get_if<FromPosition>(&address)) {
    start = p->start;
    if (const auto* n = std::get_if<uint64_t>(&p->length)) {
      end = start + *n;
    } else if (const auto* d = std::get_if<DecimalSeconds>(&p->length)) {
      end = start + frames_in(*d, format.sample_rate) * ch;
    } else {
      end = newest;
    }
  } else if (const auto* c = std::get_if<ClockSpan>(&address)) {
    // A span of one nanosecond finds the segment that holds `from`; when none does, there is no
    // plan.
    Result<std::vector<SegmentRecord>> at = catalogue->segments_between(c->from, c->from + 1);
    if (!at) return fail(std::move(at).error());
    if (at->empty()) return Plan();
    const SegmentRecord& first = at->front();
    run = first.run;
    start = position_in(first, c->from, format);
    // The run's stretch ends with its last segment, or with the ring for
    // the run being recorded.
    Result<std::optional<SegmentRecord>> last = catalogue->last_segment(run);
    if (!last || !*last) return Plan();
    const SegmentRecord& tail = **last;
    const uint64_t run_end = run == where.run ? newest : tail.end_position();
    if (!c->to) {
      end = run_end;
    } else {
      // `to` is exclusive, so the segment wanted holds the instant just before it; a `to` that
      // falls on a boundary then finds the segment ending there.
      Result<std::vector<SegmentRecord>> to_at = catalogue->segments_between(*c->to - 1, *c->to);
      if (!to_at) return fail(std::move(to_at).error());
      const SegmentRecord* holder = nullptr;
      for (const SegmentRecord& s : *to_at) {
        if (s.run == run) holder = &s;
      }
      // Past the archived part: at the nominal rate from the run's last segment.
      end = holder != nullptr
                ? position_in(*holder, *c->to, format)
                : tail.first_position + frames_until(tail.start, *c->to, format.sample_rate) * ch;
      // A time the current run has not reached yet is the ring's to refuse.
      if (run == where.run && end > newest) return Plan();
      end = std::min(end, run_end);
    }
    if (end < start) return Plan();
  } else {
    return Plan();
  }
  // Both ends must fall between frames: in stereo, a start of 3 would swap the channels.
  if (start % ch != 0 || end % ch != 0 || end < start) return Plan();
  const bool current = run == where.run;
  if (current && end > newest) return Plan();
  // Splits the window. For 2000..8000 of the current run, oldest 5000 gives 5000, oldest 9000
  // gives 8000 (all archive) and oldest 1000 gives 2000 (all ring). Another run has nothing in the
  // ring, so its split is the end.
  const uint64_t ring_from = current ? std::clamp(oldest, start, end) : end;
  ArchiveWindowPlan plan;
  plan.dir = where.dir;
  plan.start = start;
  plan.count = end - start;
  plan.ring_from = ring_from;
  if (ring_from > start) {
    Result<std::vector<SegmentRecord>> segs = catalogue->segments_at(run, start, ring_from);
    if (!segs) return fail(std::move(segs).error());
    // The archive must hold [start, ring_from) whole.
    uint64_t next = start;
    // Follows the coverage from `start`: with segments 800..2000 and 2000..3000, `next` goes from
    // 1000 to 2000 to 3000; had the second begun at 2100, there would be no plan. fill() depends
    // on this, as it steps through the segments without a bounds check.
    for (const SegmentRecord& s : *segs) {
      if (s.first_position > next) return Plan();
      next = std::max(next, s.end_position());
    }
    if (segs->empty() || next < ring_from) return Plan();
    plan.segments = std::move(*segs);
    const SegmentRecord& s0 = plan.segments.front();
    plan.start_time =
        s0.start + static_cast<UnixNanos>((start - s0.first_position) / ch * kNanosPerSecond /
                                          std::max<uint32_t>(format.sample_rate, 1));
    Result<std::vector<ArchiveGap>> gaps = catalogue->gaps_at(run, start, ring_from);
    if (!gaps) return fail(std::move(gaps).error());
    plan.gaps = std::move(*gaps);
  }
  return Plan(std::move(plan));
}

// `pos` decides where samples come from: below `ring_from` the segments, from there on the ring,
// and at end() the body has all its samples. `reader`, while set, belongs to
// plan.segments[segment] and stands at `pos`.
template <RingSampleType S>
struct ArchiveWindowStream<S>::Impl {
  ArchiveWindowPlan plan;
  SharedRecorderPtr<S> ring;
  SliceFormat format = SliceFormat::Raw;
  StreamFormat stream;
  uint64_t pos = 0;
  size_t segment = 0;
  std::unique_ptr<SegmentReader<S>> reader;
  std::vector<S> samples;
  std::vector<uint8_t> out;
  std::unique_ptr<FlacEncoder> encoder;
  bool header_sent = false;
  bool finished = false;

  uint64_t end() const { return plan.start + plan.count; }

  // The next piece of samples into `samples`; how many.
  Result<uint64_t> fill() {
    const uint64_t ch = std::max<uint16_t>(stream.channels, 1);
    if (pos < plan.ring_from) {
      while (plan.segments[segment].end_position() <= pos) ++segment;
      const SegmentRecord& s = plan.segments[segment];
      if (!reader) {
        // Opens at the offset of `pos`, which is not 0 when the window starts inside the segment:
        // position 1000 in a segment from 800 is offset 200.
        auto opened = SegmentReader<S>::open(plan.dir + "/" + s.file, s.codec, stream,
                                             pos - s.first_position);
        if (!opened) return fail(std::move(opened).error());
        reader = std::move(*opened);
      }
      // Whole frames that fit the buffer, without crossing into the ring's part or past this
      // segment: three channels give at most 65535 samples.
      const uint64_t n =
          std::min({kArchivePiece / ch * ch, plan.ring_from - pos, s.end_position() - pos});
      Result<size_t> got = reader->read(std::span<S>(samples.data(), n));
      if (!got) return fail(std::move(got).error());
      // Passing 0 on would look like the end of a raw or WAV body, and would loop without end for
      // FLAC.
      if (*got == 0) {
        return fail(AppError(
            fmt::format("archive segment {} holds fewer samples than catalogued", s.file)));
      }
      pos += *got;
      if (pos >= s.end_position()) reader.reset();
      return uint64_t{*got};
    }
    const uint64_t n = std::min(kArchivePiece / ch * ch, end() - pos);
    RingCursor<S> cursor(*ring, PlacedWindow{}, FromPosition{pos, n}, stream);
    uint64_t copied = 0;
    auto step = cursor.next(n, [&](const RingPiece<S>& piece) -> uint64_t {
      std::copy(piece.samples.begin(), piece.samples.end(), samples.begin());
      copied = piece.samples.size();
      return copied;
    });
    if (!step) {
      if (step.error().kind == WindowFailure::Kind::OutOfRange) return fail(window_overtaken());
      return fail(step.error().error);
    }
    pos += copied;
    return copied;
  }
};

template <RingSampleType S>
ArchiveWindowStream<S>::ArchiveWindowStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

template <RingSampleType S>
ArchiveWindowStream<S>::~ArchiveWindowStream() = default;

template <RingSampleType S>
Result<std::unique_ptr<ArchiveWindowStream<S>>> ArchiveWindowStream<S>::open(
    ArchiveWindowPlan plan, SharedRecorderPtr<S> ring, SliceFormat format,
    const StreamFormat& stream) {
  auto impl = std::make_unique<Impl>();
  impl->plan = std::move(plan);
  impl->ring = std::move(ring);
  impl->format = format;
  impl->stream = stream;
  impl->pos = impl->plan.start;
  impl->samples.resize(kArchivePiece);
  // The encoder's callback keeps this raw pointer; it stays valid because the Impl is on the heap
  // and only its owner moves.
  Impl* self = impl.get();
  if (format == SliceFormat::Flac) {
    auto encoder = FlacEncoder::start(
        stream, impl->plan.count,
        [self](std::span<const uint8_t> bytes) -> Status {
          self->out.insert(self->out.end(), bytes.begin(), bytes.end());
          return {};
        },
        kArchiveFlacOut);
    if (!encoder) return fail(std::move(encoder).error());
    impl->encoder = std::move(*encoder);
  } else if (format == SliceFormat::Wav) {
    const WavFormat wav = wav_format_for<S>(stream.sample_rate, stream.channels);
    if (Status checked = check_wav_format(wav); !checked) return fail(std::move(checked).error());
    // The header states the data length before any sample is read, so the body must come to
    // exactly plan.count samples; fill() therefore fails when a segment runs short.
    const uint64_t data = impl->plan.count * kWavSampleBytes<S>;
    impl->out.resize(wav_header_size(wav, data));
    write_wav_header(wav, data, impl->out.data());
  }
  return std::unique_ptr<ArchiveWindowStream>(new ArchiveWindowStream(std::move(impl)));
}

template <RingSampleType S>
std::optional<uint64_t> archive_window_size(const ArchiveWindowPlan& plan, SliceFormat format,
                                            const StreamFormat& stream) {
  if (format == SliceFormat::Flac) return std::nullopt;
  if (format == SliceFormat::Raw) return plan.count * sizeof(S);
  const WavFormat wav = wav_format_for<S>(stream.sample_rate, stream.channels);
  const uint64_t data = plan.count * kWavSampleBytes<S>;
  return wav_header_size(wav, data) + data;
}

template <RingSampleType S>
std::optional<uint64_t> ArchiveWindowStream<S>::size() const {
  return archive_window_size<S>(impl_->plan, impl_->format, impl_->stream);
}

template <RingSampleType S>
Result<std::span<const uint8_t>> ArchiveWindowStream<S>::next() {
  Impl& m = *impl_;
  // The first call sends what open() left in `out`: the WAV header, or bytes the encoder has
  // already put out. For raw it is empty and the call goes straight on to samples.
  if (!m.header_sent) {
    m.header_sent = true;
    if (!m.out.empty()) return std::span<const uint8_t>(m.out);
  }
  m.out.clear();
  for (;;) {
    if (m.pos >= m.end()) {
      if (m.encoder && !m.finished) {
        // Finishing may bring out last bytes, which are sent first; the call after that finds
        // `finished` set and returns the empty span that ends the body.
        m.finished = true;
        if (Status done = m.encoder->finish(); !done) return fail(std::move(done).error());
        if (!m.out.empty()) return std::span<const uint8_t>(m.out);
      }
      return std::span<const uint8_t>();
    }
    Result<uint64_t> n = m.fill();
    if (!n) return fail(std::move(n).error());
    const std::span<const S> piece(m.samples.data(), *n);
    if (m.encoder) {
      Status appended = m.encoder->append(piece);
      if (appended) appended = m.encoder->flush();
      if (!appended) return fail(std::move(appended).error());
      if (!m.out.empty()) return std::span<const uint8_t>(m.out);
      // The encoder gave no bytes for this piece; an empty span would mean the end, so take more
      // samples.
      continue;
    }
    // Must match the width archive_window_size counts with, or the body would not have the
    // announced length.
    const size_t bps = m.format == SliceFormat::Wav ? kWavSampleBytes<S> : sizeof(S);
    m.out.resize(piece.size() * bps);
    encode_span<S>(m.format, piece.data(), piece.size(), m.out.data());
    return std::span<const uint8_t>(m.out);
  }
}

#define AURALITH_INSTANTIATE(S)                                                                  \
  template class ArchiveWindowStream<S>;                                                         \
  template std::optional<uint64_t> archive_window_size<S>(const ArchiveWindowPlan&, SliceFormat, \
                                                          const StreamFormat&);
// The header declares these instantiations extern, so each sample type must get its definition
// here.
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
