/*
 * Turns one segment file back into ring samples, and reads or checks what such a file holds.
 * Opening a reader picks one of three back ends by codec word and positions it at the wanted
 * frame; reads then pull interleaved whole frames from it until they give 0. FLAC pushes blocks
 * through a callback into a queue that reads drain, while WavPack and WAV are asked for exactly
 * what is wanted. The header functions open the file on their own and share no state with a
 * reader.
 */
#include "archive/segment_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <fmt/format.h>
#include <wavpack/wavpack.h>

#include "codec/encode.h"
#include "codec/wav.h"
#include "core/text.h"

namespace auralith {

// Holds the state of one open segment. Only the handle that `kind` names is ever set, and the
// destructor releases it, so a failed open needs no cleanup of its own.
template <RingSampleType S>
struct SegmentReader<S>::Impl {
  std::string path;
  StreamFormat format;
  enum class Kind { Flac, WavPack, Wav } kind = Kind::Wav;
  FLAC__StreamDecoder* flac = nullptr;
  WavpackContext* wavpack = nullptr;
  std::FILE* wav = nullptr;
  std::vector<S> pending;  // decoded, not yet handed out
  // Index in `pending` of the first sample not yet handed out; it is at most pending.size().
  size_t pending_at = 0;
  std::vector<int32_t> pcm;
  std::vector<int16_t> wav_samples;
  // Set by the error callback and never cleared, so after a decoding error any read that needs
  // more FLAC data fails.
  bool flac_failed = false;

  ~Impl() {
    if (flac != nullptr) FLAC__stream_decoder_delete(flac);
    if (wavpack != nullptr) WavpackCloseFile(wavpack);
    if (wav != nullptr) std::fclose(wav);
  }

  AppError failure(std::string why) const {
    return AppError(std::move(why))
        .context(fmt::format("failed to read archive segment {}", lossy_utf8(path)));
  }

  // Decoders give every sample as int32_t. For a float stream those 32 bits are the float's own
  // pattern, so they are copied, not converted: 0x3F800000 becomes 1.0, where a cast would give
  // 1065353216.0.
  static S from_int(int32_t v) {
    if constexpr (std::is_floating_point_v<S>) {
      float f;
      std::memcpy(&f, &v, sizeof f);
      return f;
    } else {
      return SampleTraits<S>::from_signed(static_cast<typename SampleTraits<S>::Signed>(v));
    }
  }

  // libFLAC hands over one array per channel; this interleaves them frame by frame behind what is
  // already queued. A block of 4096 stereo frames adds 8192 samples however few the read wanted,
  // and the rest waits in `pending`. The frame's channel count must match `format`, by which
  // read() counts frames.
  static FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*,
                                                   const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[],
                                                   void* client) {
    auto* self = static_cast<Impl*>(client);
    const unsigned channels = frame->header.channels;
    const unsigned blocksize = frame->header.blocksize;
    self->pending.reserve(self->pending.size() + blocksize * channels);
    for (unsigned i = 0; i < blocksize; ++i) {
      for (unsigned c = 0; c < channels; ++c) self->pending.push_back(from_int(buffer[c][i]));
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    static_cast<Impl*>(client)->flac_failed = true;
  }

  Status open(std::string_view codec, uint64_t skip) {
    // libFLAC and WavPack seek by frame: sample 96000 of a stereo stream is frame 48000.
    const uint64_t skip_frames = skip / std::max<uint16_t>(format.channels, 1);
    if (codec == "flac") {
      kind = Kind::Flac;
      flac = FLAC__stream_decoder_new();
      if (flac == nullptr) return fail(failure("out of memory for a FLAC decoder"));
      FLAC__stream_decoder_set_md5_checking(flac, false);
      if (FLAC__stream_decoder_init_file(flac, path.c_str(), &Impl::flac_write, nullptr,
                                         &Impl::flac_error,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        return fail(failure(FLAC__stream_decoder_get_resolved_state_string(flac)));
      }
      // The seek may itself deliver samples through flac_write, so `pending` can hold audio before
      // the first read.
      if (skip_frames > 0) {
        if (!FLAC__stream_decoder_seek_absolute(flac, skip_frames)) {
          return fail(failure("seek failed"));
        }
      }
      return {};
    }
    if (codec == "wavpack") {
      kind = Kind::WavPack;
      char error[80] = {};
      wavpack = WavpackOpenFileInput(path.c_str(), error, 0, 0);
      if (wavpack == nullptr) return fail(failure(error));
      if (skip_frames > 0 && !WavpackSeekSample64(wavpack, static_cast<int64_t>(skip_frames))) {
        return fail(failure(WavpackGetErrorMessage(wavpack)));
      }
      return {};
    }
    // Any codec word other than the two above is taken as WAV.
    kind = Kind::Wav;
    wav = std::fopen(path.c_str(), "rbe");
    if (wav == nullptr) return fail(failure(os_error_text(errno)));
    const WavFormat wf = wav_format_for<S>(format.sample_rate, format.channels);
    // The samples follow a header of fixed length for this format, so the offset is computed
    // without reading the file.
    const uint64_t offset = wav_header_size(wf, 0) + skip * kWavSampleBytes<S>;
    if (std::fseek(wav, static_cast<long>(offset), SEEK_SET) != 0)
      return fail(failure(os_error_text(errno)));
    return {};
  }

  Result<size_t> read(std::span<S> out) {
    const size_t channels = std::max<uint16_t>(format.channels, 1);
    // Only whole frames are handed out: room for 1001 samples of stereo asks for 1000. `out` must
    // hold at least one frame, or the result is 0, which callers take as the end.
    const size_t want = out.size() / channels * channels;
    if (kind == Kind::Flac) {
      while (pending.size() - pending_at < want) {
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(flac);
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) break;
        // Dropping what was handed out keeps the queue from growing with the segment. Fewer than
        // `want` samples are left to move here.
        if (pending_at > 0) {
          pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(pending_at));
          pending_at = 0;
        }
        // One call may yield only metadata and no samples, hence the loop. It can also return true
        // after an error the callback reported, so the flag is checked too.
        if (!FLAC__stream_decoder_process_single(flac) || flac_failed) {
          return fail(failure(FLAC__stream_decoder_get_resolved_state_string(flac)));
        }
      }
      const size_t n = std::min(want, pending.size() - pending_at);
      std::copy_n(pending.begin() + static_cast<ptrdiff_t>(pending_at), n, out.begin());
      pending_at += n;
      return n;
    }
    if (kind == Kind::WavPack) {
      pcm.resize(want);
      const uint32_t frames =
          WavpackUnpackSamples(wavpack, pcm.data(), static_cast<uint32_t>(want / channels));
      const size_t n = size_t{frames} * channels;
      for (size_t i = 0; i < n; ++i) out[i] = from_int(pcm[i]);
      return n;
    }
    if constexpr (std::is_same_v<typename SampleTraits<S>::WavSample, int16_t>) {
      wav_samples.resize(want);
      const size_t got = std::fread(wav_samples.data(), sizeof(int16_t), want, wav);
      if (got < want && std::ferror(wav)) return fail(failure(os_error_text(errno)));
      // A file cut inside a frame loses that partial frame: 1001 stereo samples read give 1000.
      const size_t n = got / channels * channels;
      for (size_t i = 0; i < n; ++i) out[i] = SampleTraits<S>::from_signed(wav_samples[i]);
      return n;
    } else {
      return fail(failure("float segments are not WAV"));
    }
  }
};

template <RingSampleType S>
SegmentReader<S>::SegmentReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

template <RingSampleType S>
SegmentReader<S>::~SegmentReader() = default;

template <RingSampleType S>
Result<std::unique_ptr<SegmentReader<S>>> SegmentReader<S>::open(const std::string& path,
                                                                 std::string_view codec,
                                                                 const StreamFormat& format,
                                                                 uint64_t skip) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->format = format;
  if (Status opened = impl->open(codec, skip); !opened) return fail(std::move(opened).error());
  return std::unique_ptr<SegmentReader>(new SegmentReader(std::move(impl)));
}

template <RingSampleType S>
Result<size_t> SegmentReader<S>::read(std::span<S> out) {
  return impl_->read(out);
}

namespace {

AppError header_failure(const std::string& path, std::string why) {
  return AppError(std::move(why))
      .context(fmt::format("failed to read the header of {}", lossy_utf8(path)));
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The fmt and data chunks of a RIFF WAVE file, as this program writes them.
Result<SegmentHeader> read_wav_header(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return fail(header_failure(path, os_error_text(errno)));
  uint8_t buf[kMaxWavHeaderSize] = {};
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  if (n < 12 || std::memcmp(buf, "RIFF", 4) != 0 || std::memcmp(buf + 8, "WAVE", 4) != 0) {
    return fail(header_failure(path, "it is not a RIFF WAVE file"));
  }
  SegmentHeader h;
  h.codec = "wav";
  bool have_format = false;
  // Chunks start after the 12 bytes of RIFF, size and WAVE. Each is a 4-byte name, a 4-byte size
  // and its body.
  for (size_t at = 12; at + 8 <= n;) {
    const uint32_t size = le32(buf + at + 4);
    // The body starts at 8: format tag (3 is IEEE float), channels at 10, rate at 12, bits per
    // sample at 22.
    if (std::memcmp(buf + at, "fmt ", 4) == 0 && at + 8 + 16 <= n) {
      h.channels = le16(buf + at + 10);
      h.sample_rate = le32(buf + at + 12);
      h.is_float = le16(buf + at + 8) == 3;
      have_format = le16(buf + at + 22) == 16;
    } else if (std::memcmp(buf + at, "data", 4) == 0) {
      if (!have_format) break;
      // Two bytes a sample: 192000 bytes are 96000 interleaved samples.
      h.samples = size / 2;
      return h;
    }
    // Bodies of odd size are padded by one byte, so a size of 5 advances 14.
    at += 8 + size + (size & 1);
  }
  return fail(header_failure(path, "it holds no 16-bit fmt and data chunks"));
}

}  // namespace

std::optional<std::string> segment_codec_of_name(std::string_view name) {
  if (name.ends_with(".flac")) return std::string("flac");
  if (name.ends_with(".wv")) return std::string("wavpack");
  if (name.ends_with(".wav")) return std::string("wav");
  return std::nullopt;
}

Result<SegmentHeader> read_segment_header(const std::string& path, std::string_view codec) {
  if (codec == "flac") {
    FLAC__StreamMetadata info{};
    if (!FLAC__metadata_get_streaminfo(path.c_str(), &info)) {
      return fail(header_failure(path, "it is not a FLAC file"));
    }
    const FLAC__StreamMetadata_StreamInfo& s = info.data.stream_info;
    return SegmentHeader{"flac", s.sample_rate, static_cast<uint16_t>(s.channels), false,
                         s.total_samples * s.channels};
  }
  if (codec == "wavpack") {
    char error[80] = {};
    WavpackContext* wv = WavpackOpenFileInput(path.c_str(), error, 0, 0);
    if (wv == nullptr) return fail(header_failure(path, error));
    // Negative when the length is unknown; tested only after the file is closed, so both outcomes
    // release it.
    const int64_t frames = WavpackGetNumSamples64(wv);
    SegmentHeader h{"wavpack", WavpackGetSampleRate(wv),
                    static_cast<uint16_t>(WavpackGetNumChannels(wv)),
                    (WavpackGetMode(wv) & MODE_FLOAT) != 0, 0};
    WavpackCloseFile(wv);
    if (frames < 0) return fail(header_failure(path, "its length is not known"));
    h.samples = static_cast<uint64_t>(frames) * h.channels;
    return h;
  }
  return read_wav_header(path);
}

Result<uint64_t> count_segment_samples(const std::string& path, std::string_view codec,
                                       const StreamFormat& format) {
  return with_ring_sample_type(
      format.sample_format,
      [&]<RingSampleType S>() -> Result<uint64_t> {
        auto reader = SegmentReader<S>::open(path, codec, format, 0);
        if (!reader) return fail(std::move(reader).error());
        // With 6 channels each read fills at most 65532 of these 65536 samples.
        std::vector<S> buf(size_t{1} << 16);
        uint64_t total = 0;
        for (;;) {
          Result<size_t> n = (*reader)->read(buf);
          if (!n) return fail(std::move(n).error());
          if (*n == 0) return total;
          total += *n;
        }
      },
      [&]() -> Result<uint64_t> {
        return fail(AppError(
            fmt::format("no ring holds {} samples", sample_format_name(format.sample_format))));
      });
}

// The template bodies live here, and the header declares these instantiations extern, so each ring
// sample type must be instantiated here to link.
#define AURALITH_INSTANTIATE(S) template class SegmentReader<S>;
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
