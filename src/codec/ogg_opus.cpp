#include "codec/ogg_opus.h"

#include <algorithm>

#include <fmt/format.h>
#include <opusenc.h>

namespace auralith {

namespace {

// Frames converted per call into libopusenc: the writer's own buffer holds
// this many, whatever a caller hands it.
constexpr size_t kBlockFrames = 4096;

// libopusenc allocates its sample buffer for this many frames per channel
// (its longest decision delay plus a frame and some filter history), and
// its Opus encoder, resampler and page buffer within this many bytes more.
// (Measured with libopusenc 0.2.1 from 8 to 192 kHz: at most 0.70 MB for
// mono, 1.19 MB for stereo, against 0.81 MB and 1.29 MB counted here.)
constexpr uint64_t kLibraryFramesHeld = 120000;
constexpr uint64_t kLibraryFixedBytes = 320 * 1024;

// 20 ms frames decided without lookahead; a page closed at least every
// 100 ms (both counted at 48 kHz).
constexpr int kDecisionDelay = 0;
constexpr int kMuxingDelay = 4800;

int write_page(void* user, const unsigned char* bytes, opus_int32 len) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  out->insert(out->end(), bytes, bytes + len);
  return 0;
}

int close_stream(void*) { return 0; }

constexpr OpusEncCallbacks kCallbacks{write_page, close_stream};

// A sample on -1..1; a float outside it is clipped, a NaN is silence.
template <RingSampleType S>
float unit(S s) {
  const float v = SampleTraits<S>::to_unit(s);
  if (!(v == v)) return 0.0f;
  return std::clamp(v, -1.0f, 1.0f);
}

AppError opus_error(std::string_view what, int code) {
  return AppError(fmt::format("{}: {}", what, ope_strerror(code)));
}

}  // namespace

struct OggOpusWriter::Encoder {
  OggOpusEnc* enc = nullptr;
  ~Encoder() {
    if (enc != nullptr) ope_encoder_destroy(enc);
  }
};

uint16_t ogg_opus_channels(uint16_t device_channels) { return device_channels == 2 ? 2 : 1; }

uint64_t ogg_opus_memory(const StreamFormat& stream) {
  const uint64_t channels = ogg_opus_channels(stream.channels);
  return kLibraryFramesHeld * channels * sizeof(float) + kLibraryFixedBytes +
         kBlockFrames * channels * sizeof(float);
}

Result<std::unique_ptr<OggOpusWriter>> OggOpusWriter::start(const StreamFormat& stream,
                                                            uint32_t bitrate,
                                                            std::vector<uint8_t>& out) {
  if (stream.channels == 0) return fail(AppError("an Opus stream needs at least one channel"));
  std::unique_ptr<OggOpusWriter> w(new OggOpusWriter());
  w->in_channels_ = stream.channels;
  w->out_channels_ = ogg_opus_channels(stream.channels);
  w->encoder_ = std::make_unique<Encoder>();

  std::unique_ptr<OggOpusComments, void (*)(OggOpusComments*)> comments(ope_comments_create(),
                                                                        ope_comments_destroy);
  if (!comments) return fail(AppError("cannot start an Opus stream: out of memory"));
  int error = OPE_OK;
  // Family 0: one or two channels, no surround mapping.
  w->encoder_->enc = ope_encoder_create_callbacks(&kCallbacks, &out, comments.get(),
                                                  static_cast<opus_int32>(stream.sample_rate),
                                                  w->out_channels_, 0, &error);
  if (w->encoder_->enc == nullptr) {
    return fail(opus_error(fmt::format("cannot encode {} Hz as Opus", stream.sample_rate), error));
  }
  OggOpusEnc* enc = w->encoder_->enc;
  if ((error = ope_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate)))) !=
      OPE_OK) {
    return fail(opus_error(fmt::format("cannot encode Opus at {} bit/s", bitrate), error));
  }
  if ((error = ope_encoder_ctl(enc, OPE_SET_DECISION_DELAY(kDecisionDelay))) != OPE_OK ||
      (error = ope_encoder_ctl(enc, OPE_SET_MUXING_DELAY(kMuxingDelay))) != OPE_OK) {
    return fail(opus_error("cannot set the Opus stream's delays", error));
  }
  if ((error = ope_encoder_flush_header(enc)) != OPE_OK) {
    return fail(opus_error("cannot write the Opus stream's header", error));
  }
  w->block_.resize(kBlockFrames * w->out_channels_);
  return w;
}

OggOpusWriter::~OggOpusWriter() = default;

Status OggOpusWriter::encode(size_t frames) {
  const int error = ope_encoder_write_float(encoder_->enc, block_.data(), static_cast<int>(frames));
  if (error != OPE_OK) return fail(opus_error("cannot encode Opus", error));
  return {};
}

template <RingSampleType S>
Status OggOpusWriter::append(std::span<const S> samples) {
  const size_t in = in_channels_;
  const size_t frames = samples.size() / in;
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min(kBlockFrames, frames - done);
    const S* from = samples.data() + done * in;
    if (in == out_channels_) {
      for (size_t i = 0; i < n * in; ++i) block_[i] = unit(from[i]);
    } else {
      // The mean of all channels: full scale on every channel stays full scale.
      const float scale = 1.0f / static_cast<float>(in);
      for (size_t f = 0; f < n; ++f) {
        float sum = 0.0f;
        for (size_t c = 0; c < in; ++c) sum += unit(from[f * in + c]);
        block_[f] = sum * scale;
      }
    }
    if (Status encoded = encode(n); !encoded) return encoded;
    done += n;
  }
  return {};
}

#define AURALITH_INSTANTIATE(S) template Status OggOpusWriter::append<S>(std::span<const S>);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
