/*
 * Pulls a clip's samples through a callback, chunk by chunk, into a FLAC or WAV container, and
 * provides the temporary spool such samples can wait in. write_clip_audio opens a FileReplacement
 * on clip.path, passes it to write_flac or write_wav as clip_is_flac decides, and commits only
 * after that writer succeeded. Offsets and counts are in single samples across all channels, not
 * frames. The spool grows at its end while reads name their own offset, so reading does not
 * disturb later appends.
 */
#include "clips/clip_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec/encode.h"
#include "codec/flac.h"
#include "codec/wav.h"
#include "codec/wav_cues.h"
#include "core/file_replacement.h"
#include "core/text.h"
#include "core/write_all.h"

namespace auralith {

namespace {

// Samples read from the spool and written out per step.
constexpr uint64_t kChunkSamples = 256 * 1024;

AppError clip_write_failure(AppError error, const std::string& path) {
  return std::move(error).context(
      fmt::format("failed to write the clip file {}", lossy_utf8(path)));
}

template <RingSampleType S>
Status write_wav(FileReplacement& out, const ClipInfo& clip, const StreamFormat& format,
                 const ClipSamples<S>& samples) {
  const WavFormat f = wav_format_for<S>(format.sample_rate, format.channels);
  if (Status st = check_wav_format(f); !st) return st;
  if (Status st = check_wav_image_size(f, clip.samples); !st) return st;
  // Built before the header, which has to account for its size, though its bytes follow the
  // samples.
  const std::vector<uint8_t> trailer =
      wav_cue_chunks(wav_cues_for(clip.marks, clip.start, clip.samples, format.channels));
  const uint64_t data_bytes = clip.samples * kWavSampleBytes<S>;
  uint8_t header[kMaxWavHeaderSize];
  write_wav_header(f, data_bytes, header, trailer.size());
  auto put = [&](std::span<const uint8_t> bytes) -> Status {
    if (OsStatus w = out.write(bytes); !w.ok()) return fail(AppError::from_errno(w.error()));
    return {};
  };
  // The size is asked for with the same three values the header was written from, so exactly the
  // filled part of the buffer goes out.
  if (Status st = put({header, wav_header_size(f, data_bytes, trailer.size())}); !st) return st;
  // At least one element, so the buffer is not empty for a clip of 0 samples. A clip of 600000
  // samples takes steps of 262144, 262144 and 75712.
  std::vector<S> chunk(std::min(kChunkSamples, std::max<uint64_t>(clip.samples, 1)));
  std::vector<uint8_t> converted(chunk.size() * kWavSampleBytes<S>);
  for (uint64_t off = 0; off < clip.samples;) {
    const uint64_t n = std::min<uint64_t>(chunk.size(), clip.samples - off);
    const std::span<S> piece(chunk.data(), n);
    if (Status st = samples(off, piece); !st) return st;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(piece.data());
    // Samples that need no conversion go out straight from the chunk, without a second copy.
    if (wav_needs_conversion<S>(piece)) {
      encode_wav_into<S>(piece, converted.data());
      bytes = converted.data();
    }
    if (Status st = put({bytes, n * kWavSampleBytes<S>}); !st) return st;
    off += n;
  }
  if (trailer.empty()) return {};
  return put(trailer);
}

template <RingSampleType S>
Status write_flac(FileReplacement& out, const ClipInfo& clip, const StreamFormat& format,
                  const ClipSamples<S>& samples) {
  const std::vector<std::string> tags =
      flac_mark_tags(clip.marks, clip.start, clip.samples, format.channels);
  // Encoded bytes come back through the callback into the same replacement file, so a failed write
  // reaches the encoder as a Status.
  auto encoder = FlacEncoder::start(
      format, clip.samples,
      [&](std::span<const uint8_t> bytes) -> Status {
        if (OsStatus w = out.write(bytes); !w.ok()) return fail(AppError::from_errno(w.error()));
        return {};
      },
      kFlacOutChunk, tags);
  if (!encoder) return fail(std::move(encoder).error());
  std::vector<S> chunk(std::min(kChunkSamples, std::max<uint64_t>(clip.samples, 1)));
  for (uint64_t off = 0; off < clip.samples;) {
    const uint64_t n = std::min<uint64_t>(chunk.size(), clip.samples - off);
    const std::span<S> piece(chunk.data(), n);
    if (Status st = samples(off, piece); !st) return st;
    if (Status st = (*encoder)->append(std::span<const S>(piece)); !st) return st;
    off += n;
  }
  // Must follow the last append; its status is returned, so a failure here also prevents the
  // commit.
  return (*encoder)->finish();
}

}  // namespace

bool clip_is_flac(const StreamFormat& format) {
  return format.channels <= 8 && check_flac_stream(format).ok();
}

// Rests on the same test as write_clip_audio, so a file's extension agrees with its contents.
std::string_view clip_extension(const StreamFormat& format) {
  return clip_is_flac(format) ? "flac" : "wav";
}

Result<ClipSpool> ClipSpool::open(const std::string& dir) {
  ClipSpool spool;
  spool.fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Other errors, such as a missing folder, skip the fallback and are reported below.
  if (spool.fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, gone at once.
    std::string name = dir + "/.auralith-spool-XXXXXX";
    spool.fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    // The open descriptor keeps the data reachable after the name is gone.
    if (spool.fd_ >= 0) ::unlink(name.c_str());
  }
  if (spool.fd_ < 0) {
    return fail(AppError::from_errno(errno).context(
        fmt::format("failed to open a clip's spool file in {}", lossy_utf8(dir))));
  }
  return spool;
}

ClipSpool::~ClipSpool() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1 and 0, so its destructor closes nothing.
ClipSpool::ClipSpool(ClipSpool&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), bytes_(std::exchange(other.bytes_, 0)) {}

ClipSpool& ClipSpool::operator=(ClipSpool&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Status ClipSpool::append(std::span<const uint8_t> bytes) {
  if (auto w = write_all(fd_, bytes); !w.ok()) {
    return fail(AppError::from_errno(w.error()).context("failed to spool a clip"));
  }
  // Counted only once the whole span is written.
  bytes_ += bytes.size();
  return {};
}

Status ClipSpool::read(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  // pread may return less than asked: if 3000 of 4096 bytes at offset 1000 arrive, the next call
  // asks for 1096 at 4000. Reaching the end before `out` is full is an error, given as EIO because
  // pread sets no errno there.
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return fail(
          AppError::from_errno(n == 0 ? EIO : errno).context("failed to read a clip's spool"));
    done += static_cast<size_t>(n);
  }
  return {};
}

template <RingSampleType S>
Status write_clip_audio(const ClipInfo& clip, const StreamFormat& format,
                        const ClipSamples<S>& samples) {
  FileReplacement out(clip.path);
  if (OsStatus opened = out.open(); !opened.ok()) {
    return fail(clip_write_failure(AppError::from_errno(opened.error()), clip.path));
  }
  Status written = clip_is_flac(format) ? write_flac<S>(out, clip, format, samples)
                                        : write_wav<S>(out, clip, format, samples);
  // Returns before commit, so the replacement is dropped uncommitted.
  if (!written) return fail(clip_write_failure(std::move(written).error(), clip.path));
  if (OsStatus done = out.commit(); !done.ok()) {
    return fail(clip_write_failure(AppError::from_errno(done.error()), clip.path));
  }
  return {};
}

#define AURALITH_INSTANTIATE(S) \
  template Status write_clip_audio<S>(const ClipInfo&, const StreamFormat&, const ClipSamples<S>&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
