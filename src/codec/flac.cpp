/*
 * Encodes interleaved integer samples as a FLAC stream and passes the bytes to a sink in chunks.
 * Samples are widened into a buffer and given to libFLAC in whole frames; libFLAC returns encoded
 * bytes through a write callback, which gathers them until a chunk is full. A sink error is kept
 * in the shared state, makes the callback stop the encoder, and is what the caller then gets back.
 * The order is start, then any number of appends and flushes, then finish, without which the last
 * samples and bytes do not reach the sink.
 */
#include "codec/flac.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include "codec/wav_cues.h"

namespace auralith {

namespace {

// The widest stream FLAC can describe.
constexpr uint16_t kFlacMaxChannels = 8;
constexpr uint32_t kFlacMaxSampleRate = 1048575;
// Rates above this are outside FLAC's streamable subset; the encoder refuses
// them unless told the stream need not be one.
constexpr uint32_t kFlacSubsetMaxSampleRate = 655350;

// Samples widened to 32 bits per process call: enough that the call overhead
// is noise, small enough to stay in cache.
constexpr size_t kConvertSamples = 1 << 15;

// What libFLAC allocates for one encoder, measured with glibc's counters for
// 1 to 8 channels at every level, with room to spare.
constexpr size_t kLibFlacMemory = 1 << 20;

// Bits per sample of the FLAC stream for samples recorded as `f`: those of
// the ring type's signed value when that is an integer, else 0 (FLAC holds
// integers only).
unsigned flac_bits(SampleFormat f) {
  // The width follows the signed type's size, so an int16_t value gives 16. The second function
  // answers 0 for a format that has no ring sample type.
  return with_ring_sample_type(
      f,
      []<class S>() -> unsigned {
        using V = typename SampleTraits<S>::Signed;
        return std::is_integral_v<V> ? 8 * sizeof(V) : 0;
      },
      [] { return 0u; });
}

}  // namespace

size_t flac_encoder_memory(size_t out_chunk) {
  // The fixed part comes to 1048576 + (32768 + 8) * 4 = 1179680 bytes, to which the output buffer
  // is added. It must follow the buffer sizes that start() sets.
  return kLibFlacMemory + (kConvertSamples + kFlacMaxChannels) * sizeof(int32_t) + out_chunk;
}

Status check_flac_stream(const StreamFormat& format) {
  // Floats are tested first because flac_bits is 0 for them too, and they would otherwise get the
  // more general message below.
  if (format.sample_format == SampleFormat::F32 || format.sample_format == SampleFormat::F64) {
    return fail(AppError("FLAC has no lossless form for float samples"));
  }
  if (flac_bits(format.sample_format) == 0) {
    return fail(AppError(fmt::format("FLAC output is not available for {} samples",
                                     sample_format_name(format.sample_format))));
  }
  if (format.channels == 0 || format.channels > kFlacMaxChannels) {
    return fail(AppError(fmt::format("FLAC holds 1 to {} channels; this stream has {}",
                                     kFlacMaxChannels, format.channels)));
  }
  if (format.sample_rate == 0 || format.sample_rate > kFlacMaxSampleRate) {
    return fail(AppError(fmt::format("FLAC holds sample rates from 1 to {} Hz; this stream has {}",
                                     kFlacMaxSampleRate, format.sample_rate)));
  }
  return {};
}

// The state libFLAC's callback works on. It lives on the heap behind a unique_ptr, so the address
// given to libFLAC as client data stays valid when ownership moves into the FlacEncoder.
struct FlacEncoder::Impl {
  FLAC__StreamEncoder* encoder = nullptr;
  FlacSink sink;
  std::optional<AppError> sink_failure;
  std::vector<uint8_t> out;
  size_t out_chunk = kFlacOutChunk;
  std::vector<int32_t> pcm;  // widened samples; a partial frame waits here
  size_t pending = 0;
  unsigned channels = 0;

  // Read by the encoder until it finishes: deleted after it.
  FLAC__StreamMetadata* tags = nullptr;

  ~Impl() {
    if (encoder != nullptr) FLAC__stream_encoder_delete(encoder);
    if (tags != nullptr) FLAC__metadata_object_delete(tags);
  }

  // Hands the buffered output on; the first failure is kept and ends the
  // encoding at the next write callback.
  void flush_out() {
    if (out.empty() || sink_failure) return;
    Status sent = sink(out);
    // Cleared whether or not the sink took the bytes: a failed chunk is not offered again, and the
    // test above keeps later ones from being sent.
    out.clear();
    if (!sent) sink_failure = std::move(sent).error();
  }

  static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*,
                                                 const FLAC__byte buffer[], size_t bytes, uint32_t,
                                                 uint32_t, void* client) {
    auto* self = static_cast<Impl*>(client);
    // Fills the chunk piece by piece, as one callback may bring more than fits. With a chunk of 10
    // and 7 bytes waiting, 8 new bytes send one chunk of 10 and leave 5 behind.
    while (bytes > 0 && !self->sink_failure) {
      const size_t n = std::min(bytes, self->out_chunk - self->out.size());
      self->out.insert(self->out.end(), buffer, buffer + n);
      buffer += n;
      bytes -= n;
      if (self->out.size() == self->out_chunk) self->flush_out();
    }
    return self->sink_failure ? FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR
                              : FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }

  // The encoder's failure: the sink's own error when the sink stopped it.
  AppError failure(const char* what) {
    // The sink's error goes first because libFLAC knows only that its callback failed, not why.
    if (sink_failure) return *sink_failure;
    return AppError(FLAC__stream_encoder_get_resolved_state_string(encoder)).context(what);
  }

  // Encodes the whole frames among the pending samples.
  Status process_pending() {
    // libFLAC counts samples per channel, so it is given frames. With 3 channels, 32768 pending
    // samples make 10922 frames, or 32766 samples, and 2 wait for the next call.
    const size_t frames = pending / channels;
    if (frames == 0) return {};
    if (!FLAC__stream_encoder_process_interleaved(encoder, pcm.data(),
                                                  static_cast<uint32_t>(frames))) {
      return fail(failure("FLAC encoding failed"));
    }
    const size_t used = frames * channels;
    // Moves the partial frame to the front, where the next append continues it. The ranges may
    // overlap, which std::copy allows because the destination starts before the source.
    std::copy(pcm.begin() + static_cast<ptrdiff_t>(used),
              pcm.begin() + static_cast<ptrdiff_t>(pending), pcm.begin());
    pending -= used;
    return {};
  }
};

FlacEncoder::FlacEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
FlacEncoder::~FlacEncoder() = default;

Result<std::unique_ptr<FlacEncoder>> FlacEncoder::start(const StreamFormat& format,
                                                        uint64_t total_samples, FlacSink sink,
                                                        size_t out_chunk,
                                                        std::span<const std::string> tags) {
  if (Status ok = check_flac_stream(format); !ok) return fail(std::move(ok).error());
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->channels = format.channels;
  // A chunk of 0 would make on_write take no bytes per turn and loop forever.
  impl->out_chunk = std::max<size_t>(out_chunk, 1);
  impl->out.reserve(impl->out_chunk);
  impl->pcm.resize(kConvertSamples + kFlacMaxChannels);
  impl->encoder = FLAC__stream_encoder_new();
  if (impl->encoder == nullptr) return fail(AppError("failed to create a FLAC encoder"));
  FLAC__StreamEncoder* e = impl->encoder;
  // libFLAC accepts these settings only before the stream is initialised. The estimate is per
  // channel: 96000 interleaved samples in stereo are 48000. The division relies on
  // check_flac_stream having refused zero channels.
  bool set = FLAC__stream_encoder_set_channels(e, format.channels) &&
             FLAC__stream_encoder_set_bits_per_sample(e, flac_bits(format.sample_format)) &&
             FLAC__stream_encoder_set_sample_rate(e, format.sample_rate) &&
             FLAC__stream_encoder_set_compression_level(e, kFlacCompressionLevel) &&
             FLAC__stream_encoder_set_total_samples_estimate(e, total_samples / format.channels);
  if (set && format.sample_rate > kFlacSubsetMaxSampleRate) {
    set = FLAC__stream_encoder_set_streamable_subset(e, false);
  }
  if (set && !tags.empty()) {
    impl->tags = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    set = impl->tags != nullptr;
    for (const std::string& tag : tags) {
      if (!set) break;
      FLAC__StreamMetadata_VorbisComment_Entry entry{
          static_cast<FLAC__uint32>(tag.size()),
          reinterpret_cast<FLAC__byte*>(const_cast<char*>(tag.data()))};
      // libFLAC copies the text, so the caller's strings need to last only through this call. It
      // refuses an entry that is not a legal NAME=value comment, and start() then fails.
      set = FLAC__metadata_object_vorbiscomment_append_comment(impl->tags, entry, /*copy=*/true);
    }
    // The encoder keeps a pointer to the tag block rather than a copy, which is why Impl owns it.
    if (set) set = FLAC__stream_encoder_set_metadata(e, &impl->tags, 1);
  }
  if (!set) return fail(AppError("failed to configure the FLAC encoder"));
  const FLAC__StreamEncoderInitStatus init =
      FLAC__stream_encoder_init_stream(e, &Impl::on_write, nullptr, nullptr, nullptr, impl.get());
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    return fail(AppError(FLAC__StreamEncoderInitStatusString[init])
                    .context("failed to start the FLAC encoder"));
  }
  if (impl->sink_failure) return fail(*impl->sink_failure);
  return std::unique_ptr<FlacEncoder>(new FlacEncoder(std::move(impl)));
}

template <RingSampleType S>
Status FlacEncoder::append(std::span<const S> samples) {
  Impl& m = *impl_;
  // S must be the sample type of the format given to start(), which fixed the bit depth.
  if constexpr (std::is_floating_point_v<typename SampleTraits<S>::Signed>) {
    return fail(AppError("FLAC has no lossless form for float samples"));
  } else {
    while (!samples.empty()) {
      // After a successful process_pending fewer samples than one frame remain, at most 7, so
      // there is room here and each turn makes progress.
      const size_t n = std::min(samples.size(), kConvertSamples - m.pending);
      int32_t* dst = m.pcm.data() + m.pending;
      const S* src = samples.data();
      for (size_t i = 0; i < n; ++i) dst[i] = SampleTraits<S>::to_signed(src[i]);
      m.pending += n;
      samples = samples.subspan(n);
      if (Status done = m.process_pending(); !done) return done;
    }
    return {};
  }
}

Status FlacEncoder::flush() {
  Impl& m = *impl_;
  // Sends only bytes libFLAC has already produced; samples it still holds for an unfinished block,
  // and a partial frame in pcm, stay behind.
  m.flush_out();
  if (m.sink_failure) return fail(*m.sink_failure);
  return {};
}

Status FlacEncoder::finish() {
  Impl& m = *impl_;
  // Whole frames are encoded as they arrive, so anything left is a partial frame, which FLAC
  // cannot hold. The stream is not ended in that case.
  if (m.pending != 0) {
    return fail(
        AppError("The number of samples written is not a multiple of the number of channels."));
  }
  if (!FLAC__stream_encoder_finish(m.encoder)) return fail(m.failure("FLAC encoding failed"));
  // Ending the stream encodes the last block through on_write, which can leave a partly filled
  // chunk, so this has to come after it.
  m.flush_out();
  if (m.sink_failure) return fail(*m.sink_failure);
  return {};
}

std::vector<std::string> flac_mark_tags(std::span<const Mark> marks, uint64_t start, uint64_t count,
                                        uint16_t channels) {
  std::vector<std::string> tags;
  for (const WavCue& cue : wav_cues_for(marks, start, count, channels)) {
    // A cue with id 1 at frame 48000 labelled "door" becomes "CUE1=48000 door".
    tags.push_back(fmt::format("CUE{}={} {}", cue.id, cue.frame, cue.label));
  }
  return tags;
}

template <RingSampleType S>
Result<std::vector<uint8_t>> write_flac_bytes(const StreamFormat& format,
                                              std::span<const S> samples) {
  std::vector<uint8_t> out;
  // The sink holds a reference to out, which is declared first and so outlives the encoder on
  // every return.
  auto encoder = FlacEncoder::start(format, samples.size(), [&out](std::span<const uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return Status{};
  });
  if (!encoder) return fail(std::move(encoder).error());
  if (Status st = (*encoder)->append(samples); !st) return fail(std::move(st).error());
  if (Status st = (*encoder)->finish(); !st) return fail(std::move(st).error());
  return out;
}

#define AURALITH_INSTANTIATE(S)                                                  \
  template Status FlacEncoder::append<S>(std::span<const S>);                    \
  template Result<std::vector<uint8_t>> write_flac_bytes<S>(const StreamFormat&, \
                                                            std::span<const S>);
// append and write_flac_bytes are defined in this file, so other files can use them only for the
// sample types instantiated here.
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
