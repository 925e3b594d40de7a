/*
 * Encodes interleaved samples into one file as FLAC, WavPack or WAV, and finishes it under a
 * temporary name before renaming it. open() picks the codec from the stream format, creates the
 * file and starts the encoder; append() converts samples and feeds them on; seal() completes the
 * length, syncs and checksums; place() renames. Encoder output and WAV data reach the file through
 * Impl::put, which remembers the first write error, so a codec's own vague failure can be reported
 * as the file system's. The calls must come in that order, with no append() after seal().
 */
#include "archive/segment_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>
#include <wavpack/wavpack.h>

#include "codec/encode.h"
#include "codec/wav.h"
#include "core/crc32c.h"
#include "core/file_replacement.h"
#include "core/text.h"

namespace auralith {

namespace {

constexpr uint16_t kFlacMaxChannels = 8;
// FLAC's streamable subset wants the rate readable from the frame header, whose 16-bit field in
// tens of hertz ends at 65535 * 10 = 655350.
constexpr uint32_t kFlacSubsetMaxSampleRate = 655350;
constexpr unsigned kSegmentFlacLevel = 1;
// Samples converted per encoder call.
constexpr size_t kConvertSamples = 1 << 15;

// Takes the error number as an argument so that a caller can pass one saved before a later call
// overwrote errno.
AppError os_failure(int err, const std::string& path, const char* what) {
  return AppError::from_errno(err).context(fmt::format("failed to {} {}", what, lossy_utf8(path)));
}

}  // namespace

// Floats are tested first, as FLAC codes integers only. The rate limit is the largest value of
// FLAC's 20-bit sample rate field, 2^20 - 1. So I16 at 48000 Hz gives Flac with 8 channels and Wav
// with 9.
SegmentCodec segment_codec_for(const StreamFormat& format) {
  if (format.sample_format == SampleFormat::F32 || format.sample_format == SampleFormat::F64) {
    return SegmentCodec::WavPack;
  }
  if (format.channels <= kFlacMaxChannels && format.sample_rate <= 1048575)
    return SegmentCodec::Flac;
  return SegmentCodec::Wav;
}

std::string_view segment_codec_word(SegmentCodec codec) {
  switch (codec) {
    case SegmentCodec::Flac:
      return "flac";
    case SegmentCodec::WavPack:
      return "wavpack";
    case SegmentCodec::Wav:
      return "wav";
  }
  return "wav";
}

// Differs from segment_codec_word() only for WavPack, "wv" against "wavpack", so the two are not
// interchangeable.
std::string_view segment_extension(SegmentCodec codec) {
  switch (codec) {
    case SegmentCodec::Flac:
      return "flac";
    case SegmentCodec::WavPack:
      return "wv";
    case SegmentCodec::Wav:
      return "wav";
  }
  return "wav";
}

// The encoder state behind one writer. The codecs keep its address as their callback argument, so
// it must not move once start() has run; SegmentWriter holds it by pointer and passes only the
// pointer on.
template <RingSampleType S>
struct SegmentWriter<S>::Impl {
  std::string path;
  StreamFormat format;
  SegmentCodec codec = SegmentCodec::Wav;
  FileReplacement file;
  // Counts single samples over all channels: 480 stereo frames add 960.
  uint64_t samples = 0;
  // The first failure of a write the codec made through a callback.
  std::optional<int> write_errno;
  std::vector<int32_t> pcm;    // widened samples
  std::vector<uint8_t> bytes;  // WAV data
  FLAC__StreamEncoder* flac = nullptr;
  WavpackContext* wavpack = nullptr;
  // A copy of the first WavPack block, kept so that finish() can put the final length in its
  // header and write it again at offset 0.
  std::vector<uint8_t> wavpack_first_block;
  // Size of the WAV header written at the start; finish() builds one of the same size to lie
  // exactly over it.
  size_t wav_header = 0;

  // `path` is declared before `file`, so it is initialised first and copies `p` before `file`
  // moves from it.
  explicit Impl(std::string p) : path(p), file(std::move(p)) {}
  // The encoders go first, while `file` still exists: members are destroyed only after this body
  // has run.
  ~Impl() {
    if (flac != nullptr) FLAC__stream_encoder_delete(flac);
    if (wavpack != nullptr) WavpackCloseFile(wavpack);
  }

  // After the first failure nothing more is written, so write_errno keeps the original cause
  // however often the codec calls again.
  bool put(const void* data, size_t n) {
    if (write_errno) return false;
    OsStatus w = file.write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), n));
    if (!w.ok()) write_errno = w.error();
    return w.ok();
  }

  // A recorded write error wins over the codec's message `what`, since the codec only knows that
  // its callback failed.
  AppError failure(const char* what) {
    if (write_errno) return os_failure(*write_errno, path, "write");
    return AppError(what).context(fmt::format("failed to write {}", lossy_utf8(path)));
  }

  static FLAC__StreamEncoderWriteStatus flac_write(const FLAC__StreamEncoder*,
                                                   const FLAC__byte buf[], size_t n, uint32_t,
                                                   uint32_t, void* client) {
    return static_cast<Impl*>(client)->put(buf, n) ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                                   : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  // Seeking lets libFLAC go back when it finishes and fill in the stream information it could only
  // guess at when it began.
  static FLAC__StreamEncoderSeekStatus flac_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                                 void* client) {
    auto* self = static_cast<Impl*>(client);
    return ::lseek(self->file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0
               ? FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR
               : FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamEncoderTellStatus flac_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                                 void* client) {
    const off_t at = ::lseek(static_cast<Impl*>(client)->file.fd(), 0, SEEK_CUR);
    if (at < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(at);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }
  static int wavpack_write(void* client, void* data, int32_t n) {
    auto* self = static_cast<Impl*>(client);
    if (self->wavpack_first_block.empty()) {
      const auto* b = static_cast<const uint8_t*>(data);
      self->wavpack_first_block.assign(b, b + n);
    }
    return self->put(data, static_cast<size_t>(n)) ? 1 : 0;
  }

  // The file is opened before any encoder starts, because starting one may already write: FLAC
  // puts out its metadata during initialisation. `codec` and `format` must be set by now.
  Status start() {
    if (OsStatus opened = file.open(); !opened.ok()) {
      return fail(os_failure(opened.error(), path, "create"));
    }
    switch (codec) {
      case SegmentCodec::Flac:
        return start_flac();
      case SegmentCodec::WavPack:
        return start_wavpack();
      case SegmentCodec::Wav:
        return start_wav();
    }
    return {};
  }

  Status start_flac() {
    flac = FLAC__stream_encoder_new();
    if (flac == nullptr) return fail(AppError("failed to create a FLAC encoder"));
    bool set = FLAC__stream_encoder_set_channels(flac, format.channels) &&
               FLAC__stream_encoder_set_bits_per_sample(flac, 16) &&
               FLAC__stream_encoder_set_sample_rate(flac, format.sample_rate) &&
               FLAC__stream_encoder_set_compression_level(flac, kSegmentFlacLevel);
    if (set && format.sample_rate > kFlacSubsetMaxSampleRate) {
      set = FLAC__stream_encoder_set_streamable_subset(flac, false);
    }
    if (!set) return fail(AppError("failed to configure the FLAC encoder"));
    // No metadata callback is given: with seek and tell available, libFLAC updates its header
    // through the write callback.
    const FLAC__StreamEncoderInitStatus init = FLAC__stream_encoder_init_stream(
        flac, &Impl::flac_write, &Impl::flac_seek, &Impl::flac_tell, nullptr, this);
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      return fail(failure(FLAC__StreamEncoderInitStatusString[init]));
    }
    return {};
  }

  Status start_wavpack() {
    wavpack = WavpackOpenFileOutput(&Impl::wavpack_write, this, nullptr);
    if (wavpack == nullptr) return fail(AppError("failed to create a WavPack encoder"));
    WavpackConfig config{};
    config.bytes_per_sample = 4;
    config.bits_per_sample = 32;
    config.float_norm_exp = 127;  // floats on -1..1
    config.num_channels = format.channels;
    config.sample_rate = static_cast<int32_t>(format.sample_rate);
    config.channel_mask = format.channels == 1 ? 0x4 : (format.channels == 2 ? 0x3 : 0);
    config.flags = CONFIG_FAST_FLAG;
    // The length is put right in the first block at the end.
    if (!WavpackSetConfiguration64(wavpack, &config, -1, nullptr) || !WavpackPackInit(wavpack)) {
      return fail(failure(WavpackGetErrorMessage(wavpack)));
    }
    return {};
  }

  // Writes a header for zero bytes of data to reserve its place; the sample data follows straight
  // after it.
  Status start_wav() {
    const WavFormat wav = wav_format_for<S>(format.sample_rate, format.channels);
    if (Status checked = check_wav_format(wav); !checked) return checked;
    std::vector<uint8_t> header(wav_header_size(wav, 0));
    write_wav_header(wav, 0, header.data());
    wav_header = header.size();
    if (!put(header.data(), header.size())) return fail(failure("write failed"));
    return {};
  }

  // Samples must come in whole frames. WAV data is encoded in one go; for the other codecs samples
  // are widened to 32 bits and passed on in chunks. The count is taken first because the loop eats
  // `in` up.
  Status append(std::span<const S> in) {
    samples += in.size();
    if (codec == SegmentCodec::Wav) {
      bytes.resize(in.size() * kWavSampleBytes<S>);
      encode_wav_into<S>(in, bytes.data());
      if (!put(bytes.data(), bytes.size())) return fail(failure("write failed"));
      return {};
    }
    while (!in.empty()) {
      // Rounds the chunk down to whole frames: with 6 channels, 32768 / 6 gives 5461 frames, or
      // 32766 samples.
      const size_t frames = std::min(in.size(), kConvertSamples) / format.channels;
      const size_t n = frames * format.channels;
      pcm.resize(n);
      for (size_t i = 0; i < n; ++i) {
        if constexpr (std::is_floating_point_v<S>) {
          std::memcpy(&pcm[i], &in[i], sizeof(float));  // WavPack takes the bits of a float
        } else {
          pcm[i] = SampleTraits<S>::to_signed(in[i]);
        }
      }
      if (codec == SegmentCodec::Flac) {
        if (!FLAC__stream_encoder_process_interleaved(flac, pcm.data(),
                                                      static_cast<uint32_t>(frames))) {
          return fail(failure(FLAC__stream_encoder_get_resolved_state_string(flac)));
        }
      } else if (!WavpackPackSamples(wavpack, pcm.data(), static_cast<uint32_t>(frames))) {
        return fail(failure(WavpackGetErrorMessage(wavpack)));
      }
      in = in.subspan(n);
    }
    return {};
  }

  // Writes `bytes` at `offset`, leaving the file position at the end.
  Status rewrite(uint64_t offset, std::span<const uint8_t> b) {
    // pwrite takes its own offset and does not move the file position. A short count is a failure
    // too, not only -1.
    if (::pwrite(file.fd(), b.data(), b.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(b.size())) {
      return fail(os_failure(errno == 0 ? EIO : errno, path, "write"));
    }
    return {};
  }

  // Completes the file in the codec's own way: FLAC flushes and patches its header by itself,
  // while WavPack and WAV have their first bytes written again here once the length is known.
  Status finish() {
    switch (codec) {
      case SegmentCodec::Flac:
        if (!FLAC__stream_encoder_finish(flac)) {
          return fail(failure(FLAC__stream_encoder_get_resolved_state_string(flac)));
        }
        return {};
      case SegmentCodec::WavPack: {
        if (!WavpackFlushSamples(wavpack)) return fail(failure(WavpackGetErrorMessage(wavpack)));
        // Checked separately, so that a write refused in a callback fails the segment even when
        // the flush reports success.
        if (write_errno) return fail(failure("write failed"));
        // No block was ever put out, so there is no header to correct.
        if (wavpack_first_block.empty()) return {};
        WavpackUpdateNumSamples(wavpack, wavpack_first_block.data());
        return rewrite(0, wavpack_first_block);
      }
      case SegmentCodec::Wav: {
        const WavFormat wav = wav_format_for<S>(format.sample_rate, format.channels);
        std::vector<uint8_t> header(wav_header);
        // The header wants the data size in bytes: 1000 samples of two bytes each give 2000.
        write_wav_header(wav, samples * kWavSampleBytes<S>, header.data());
        return rewrite(0, header);
      }
    }
    return {};
  }
};

template <RingSampleType S>
SegmentWriter<S>::SegmentWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete; the unique_ptr could not delete it from the header.
template <RingSampleType S>
SegmentWriter<S>::~SegmentWriter() = default;

// If starting fails, the Impl is destroyed on return, taking its encoder and file with it. Plain
// `new` is used because the constructor is private, out of make_unique's reach.
template <RingSampleType S>
Result<std::unique_ptr<SegmentWriter<S>>> SegmentWriter<S>::open(const std::string& path,
                                                                 const StreamFormat& format) {
  auto impl = std::make_unique<Impl>(path);
  impl->format = format;
  impl->codec = segment_codec_for(format);
  if (Status started = impl->start(); !started) return fail(std::move(started).error());
  return std::unique_ptr<SegmentWriter>(new SegmentWriter(std::move(impl)));
}

template <RingSampleType S>
Status SegmentWriter<S>::append(std::span<const S> samples) {
  return impl_->append(samples);
}

template <RingSampleType S>
uint64_t SegmentWriter<S>::samples() const {
  return impl_->samples;
}

// The order matters: finish() still changes the file's first bytes, so both the sync and the
// checksum have to come after it.
template <RingSampleType S>
Result<WrittenSegment> SegmentWriter<S>::seal() {
  Impl& m = *impl_;
  if (Status finished = m.finish(); !finished) return fail(std::move(finished).error());
  if (::fsync(m.file.fd()) != 0) return fail(os_failure(errno, m.path, "sync"));
  // Read back once synced: the checksum is of the bytes the disk holds,
  // header rewrites included.
  return checksum_file(m.file.temp_path());
}

template <RingSampleType S>
Status SegmentWriter<S>::place() {
  Impl& m = *impl_;
  if (OsStatus committed = m.file.commit(); !committed.ok()) {
    return fail(os_failure(committed.error(), m.path, "write"));
  }
  return {};
}

// When sealing fails, place() is not reached and the final name is left untouched.
template <RingSampleType S>
Result<WrittenSegment> SegmentWriter<S>::commit() {
  Result<WrittenSegment> written = seal();
  if (!written) return written;
  if (Status placed = place(); !placed) return fail(std::move(placed).error());
  return written;
}

// The reference points into the writer, so it must not outlive it.
template <RingSampleType S>
const std::string& SegmentWriter<S>::temp_path() const {
  return impl_->file.temp_path();
}

// Reads the file in pieces of 1 MiB, carrying the checksum from one to the next. An empty file
// gives 0 bytes and checksum 0.
Result<WrittenSegment> checksum_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_failure(errno, path, "read"));
  WrittenSegment out;
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(os_failure(err, path, "read"));
    }
    if (n == 0) break;
    out.checksum =
        crc32c(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), out.checksum);
    out.bytes += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return out;
}

// The member definitions live in this file, so each ring sample type is instantiated here to match
// the header's extern declarations; a type outside that list would not link.
#define AURALITH_INSTANTIATE(S) template class SegmentWriter<S>;
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
