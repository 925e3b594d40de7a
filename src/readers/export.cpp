/*
 * Saves ring samples as a WAV or FLAC file, oldest first and in bounded chunks. The WAV entry
 * points meet in write_wav_from, which checks the format and sizes, opens a FileReplacement, lets
 * stream_wav write header, samples and cue chunks, and commits last. The FLAC path follows the
 * same order, but sends the samples through an encoder whose callback writes to the file. In both,
 * the checks on the samples and format come before the file is opened, and a failure on the way
 * returns without the commit.
 */
#include "readers/export.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "codec/encode.h"
#include "codec/flac.h"
#include "codec/wav.h"
#include "codec/wav_cues.h"
#include "core/file_replacement.h"
#include "core/text.h"
#include "ring/ring_cursor.h"

namespace auralith {

namespace {

// Bytes converted per write: large enough that system calls are noise,
// small enough to stay in cache between conversion and write.
constexpr size_t kWriteChunkBytes = 1 << 20;

// Streams header + samples of the stored run [start, start + count) to out,
// chunk by chunk: a chunk whose stored bytes already are WAV data is written
// straight from the ring, any other is converted into a small buffer first.
template <RingSampleType S>
OsStatus stream_wav(FileReplacement& out, std::span<const S> ring, bool stored_is_wav,
                    const WavFormat& f, uint64_t start, uint64_t count,
                    std::span<const uint8_t> trailer) {
  uint8_t header[kMaxWavHeaderSize];
  const uint64_t data_bytes = count * kWavSampleBytes<S>;
  // The header goes out first and is never revisited, so the sizes of the samples and of the
  // trailer must both be known by now. That also lets the output be a pipe, which cannot seek
  // back.
  write_wav_header(f, data_bytes, header, trailer.size());
  if (OsStatus w = out.write({header, wav_header_size(f, data_bytes, trailer.size())}); !w.ok()) {
    return w;
  }

  // Counted in samples as WAV stores them, so a converted chunk fits `buf`: at 4 bytes a sample,
  // 1048576 / 4 = 262144 samples.
  constexpr size_t per_chunk = kWriteChunkBytes / kWavSampleBytes<S>;
  std::unique_ptr<uint8_t[]> buf;
  OsStatus samples =
      for_each_stored_piece(ring, start, count, per_chunk, [&](std::span<const S> chunk) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
        if (!stored_is_wav && wav_needs_conversion(chunk)) {
          // Allocated at the first chunk that needs converting and reused after that; a run that
          // needs none never allocates it.
          if (!buf) buf.reset(new uint8_t[kWriteChunkBytes]);
          encode_wav_into(chunk, buf.get());
          bytes = buf.get();
        }
        return out.write({bytes, chunk.size() * kWavSampleBytes<S>});
      });
  if (!samples.ok() || trailer.empty()) return samples;
  return out.write(trailer);
}

// The format named in the message follows from the path alone, so the probe in check_wav_output
// and the later save word the same failure alike.
AppError write_failure(int err, const std::string& path) {
  return AppError::from_errno(err).context(fmt::format(
      "failed to write {} file at {}", is_flac_path(path) ? "FLAC" : "WAV", lossy_utf8(path)));
}

// `stored_is_wav`: the caller knows no stored sample needs converting.
template <RingSampleType S>
Status write_wav_from(std::span<const S> ring, bool stored_is_wav, uint64_t start, uint64_t len,
                      const std::string& path, const StreamFormat& format,
                      std::span<const WavCue> cues) {
  // This and the checks below run before the output is opened, so a refused export leaves the
  // target alone.
  if (len == 0) return fail(AppError("no audio samples were captured"));
  const WavFormat f = wav_format_for<S>(format.sample_rate, format.channels);
  if (auto st = check_wav_format(f); !st) return st;
  if (auto st = check_wav_image_size(f, len); !st) return st;
  if (auto st = check_whole_frames(f, len); !st) return st;

  FileReplacement out(path);
  OsStatus done = out.open();
  const std::vector<uint8_t> trailer = wav_cue_chunks(cues);
  // Each step runs only if the one before it succeeded, so commit() is never reached after a
  // failed write, and `done` holds the first error.
  if (done.ok()) done = stream_wav(out, ring, stored_is_wav, f, start, len, trailer);
  if (done.ok()) done = out.commit();
  if (!done.ok()) return fail(write_failure(done.error(), path));
  return {};
}

}  // namespace

Status check_wav_output(const std::string& path) {
  if (OsStatus probed = probe_file_replacement(path); !probed.ok()) {
    return fail(write_failure(probed.error(), path));
  }
  return {};
}

template <RingSampleType S>
Status write_full_wav(const Recorder<S>& r, const std::string& path, const StreamFormat& format,
                      std::span<const Mark> marks) {
  const uint64_t len = r.len();
  // A ring that holds its WAV data as is (a float ring that never held a
  // sample outside -1..1) needs no conversion anywhere: skip even the
  // per-chunk scan.
  const bool stored_is_wav =
      copy_format_for<S>(SliceFormat::Wav, r.peak_bound()) == SliceFormat::Raw;
  // A full ring has its oldest sample at head(); one not yet full starts at index 0. With a
  // capacity of 8, 20 samples written and head at 4, the file holds indexes 4 to 7, then 0 to 3.
  // The marks are placed by the absolute position of the first stored sample, here 20 - 8 = 12.
  return write_wav_from<S>({r.samples(), r.capacity()}, stored_is_wav,
                           len == r.capacity() ? r.head() : 0, len, path, format,
                           wav_cues_for(marks, r.total_written() - len, len, format.channels));
}

template <RingSampleType S>
Status write_ring_wav(std::span<const S> ring, uint64_t start, uint64_t count,
                      const std::string& path, const StreamFormat& format,
                      std::span<const WavCue> cues) {
  // No peak bound is known for a bare span, so `false` has every chunk scanned for samples that
  // need converting.
  return write_wav_from<S>(ring, false, start, count, path, format, cues);
}

template <RingSampleType S>
Status write_full_flac(const Recorder<S>& r, const std::string& path, const StreamFormat& format,
                       std::span<const Mark> marks) {
  const uint64_t len = r.len();
  if (len == 0) return fail(AppError("no audio samples were captured"));
  if (Status st = check_flac_stream(format); !st) return st;
  if (Status st = check_whole_frames(wav_format_for<S>(format.sample_rate, format.channels), len);
      !st) {
    return st;
  }
  const uint64_t start = len == r.capacity() ? r.head() : 0;

  FileReplacement out(path);
  if (OsStatus opened = out.open(); !opened.ok()) return fail(write_failure(opened.error(), path));
  // Keeps the errno of a failed write outside the encoder, whose own Status comes back as a
  // general error. The callback holds this variable and `out` by reference, so both must outlive
  // the encoder; being declared before it, they do.
  int write_error = 0;
  const std::vector<std::string> tags =
      flac_mark_tags(marks, r.total_written() - len, len, format.channels);
  auto encoder = FlacEncoder::start(
      format, len,
      [&](std::span<const uint8_t> bytes) -> Status {
        if (OsStatus w = out.write(bytes); !w.ok()) {
          write_error = w.error();
          return fail(AppError::from_errno(write_error));
        }
        return {};
      },
      kFlacOutChunk, tags);
  if (!encoder) return fail(std::move(encoder).error());
  // The chunk is measured in stored samples, sizeof(S), not in WAV bytes: the encoder takes them
  // as the ring holds them.
  Status encoded = for_each_stored_piece(
      std::span<const S>(r.samples(), r.capacity()), start, len, kWriteChunkBytes / sizeof(S),
      [&](std::span<const S> chunk) { return (*encoder)->append(chunk); });
  // finish() can still write output through the callback, so it must come before both the
  // write_error check and the commit.
  if (encoded) encoded = (*encoder)->finish();
  // Looked at before `encoded`, because a failed write also makes the encoding fail; this way the
  // system's error is the one reported.
  if (write_error != 0) return fail(write_failure(write_error, path));
  if (!encoded) {
    return fail(std::move(encoded).error().context(
        fmt::format("failed to write FLAC file at {}", lossy_utf8(path))));
  }
  if (OsStatus done = out.commit(); !done.ok()) return fail(write_failure(done.error(), path));
  return {};
}

bool is_flac_path(std::string_view path) {
  constexpr std::string_view kSuffix = ".flac";
  // Without this check the subtraction below would wrap around for a name shorter than the suffix.
  if (path.size() < kSuffix.size()) return false;
  const std::string_view tail = path.substr(path.size() - kSuffix.size());
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(), [](char a, char b) {
    // Folds ASCII letters only, whatever the locale: "Take.FLAC" has the tail ".FLAC", which
    // compares as ".flac".
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

template <RingSampleType S>
Status write_full_ring(const Recorder<S>& r, const std::string& path, const StreamFormat& format,
                       std::span<const Mark> marks) {
  return is_flac_path(path) ? write_full_flac(r, path, format, marks)
                            : write_full_wav(r, path, format, marks);
}

Status check_flac_output(const std::string& path, const StreamFormat& format) {
  // Any other path passes without a look at `format`, since only the FLAC encoder's limits are
  // checked here.
  if (!is_flac_path(path)) return {};
  if (Status st = check_flac_stream(format); !st) {
    return fail(std::move(st).error().context(fmt::format(
        "cannot save the recording as FLAC at {}; choose a .wav output", lossy_utf8(path))));
  }
  return {};
}

// The templates are defined in this .cpp, so callers elsewhere link only against the sample types
// instantiated here. A new public template needs its own line in the macro.
#define AURALITH_INSTANTIATE(S)                                                                   \
  template Status write_full_wav<S>(const Recorder<S>&, const std::string&, const StreamFormat&,  \
                                    std::span<const Mark>);                                       \
  template Status write_full_flac<S>(const Recorder<S>&, const std::string&, const StreamFormat&, \
                                     std::span<const Mark>);                                      \
  template Status write_full_ring<S>(const Recorder<S>&, const std::string&, const StreamFormat&, \
                                     std::span<const Mark>);                                      \
  template Status write_ring_wav<S>(std::span<const S>, uint64_t, uint64_t, const std::string&,   \
                                    const StreamFormat&, std::span<const WavCue>);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
