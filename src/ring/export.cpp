#include "ring/export.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"
#include "ring/encode.h"
#include "ring/wav.h"

namespace auralith {

namespace {

// Bytes converted per write: large enough that system calls are noise,
// small enough to stay in cache between conversion and write.
constexpr size_t kWriteChunkBytes = 1 << 20;

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error close() may be the first to see.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Returns 0 or the errno of the failed write.
int write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Streams header + samples of the stored run [start, start + count) to fd,
// chunk by chunk: a chunk whose stored bytes already are WAV data is written
// straight from the ring, any other is converted into a small buffer first.
template <RingSampleType S>
int stream_wav(int fd, const Recorder<S>& r, const WavFormat& f, uint64_t start,
               uint64_t count) {
  uint8_t header[kExtensibleWavHeaderSize];
  write_wav_header(f, static_cast<uint32_t>(count * kWavSampleBytes<S>), header);
  if (int err = write_all(fd, header, wav_header_size(f))) return err;

  const uint64_t first = std::min(count, r.capacity() - start);
  const std::span<const S> parts[2] = {{r.samples() + start, first},
                                       {r.samples(), count - first}};
  constexpr size_t per_chunk = kWriteChunkBytes / kWavSampleBytes<S>;
  // A float ring that never held a sample outside -1..1 needs no clamp
  // anywhere: skip even the per-chunk scan.
  bool stored_is_wav = false;
  if constexpr (std::is_same_v<S, float>) stored_is_wav = r.peak_bound() <= 1.0f;
  std::unique_ptr<uint8_t[]> buf;
  for (const auto& part : parts) {
    for (size_t done = 0; done < part.size(); done += per_chunk) {
      const auto chunk = part.subspan(done, std::min(per_chunk, part.size() - done));
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
      if (!stored_is_wav && wav_needs_conversion(chunk)) {
        if (!buf) buf.reset(new uint8_t[kWriteChunkBytes]);
        encode_wav_into(chunk, buf.get());
        bytes = buf.get();
      }
      if (int err = write_all(fd, bytes, chunk.size() * kWavSampleBytes<S>)) return err;
    }
  }
  return 0;
}

// A temporary name beside `path` for an atomic replace.
std::string temp_path_for(const std::string& path, int attempt) {
  return fmt::format("{}.tmp-{}-{}", path, ::getpid(), attempt);
}

// Opens a fresh temporary file beside `path`; -1 when none can be made
// (read-only directory, missing directory...), in which case the caller
// writes in place and reports that attempt's error.
int open_temp_beside(const std::string& path, std::string& temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = temp_path_for(path, attempt);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

template <RingSampleType S>
Status write_full_wav(const Recorder<S>& r, const std::string& path, uint32_t sample_rate,
                      uint16_t channels) {
  const uint64_t len = r.len();
  if (len == 0) return fail(AppError("no audio samples were captured"));
  const WavFormat f = wav_format_for<S>(sample_rate, channels);
  if (auto st = check_wav_format(f); !st) return st;
  if (auto st = check_wav_image_size(f, len); !st) return st;
  if (auto st = check_whole_frames(f, len); !st) return st;
  const uint64_t start = len == r.capacity() ? r.head() : 0;

  auto failed = [&](int err) {
    return fail(AppError::from_errno(err).context(
        fmt::format("failed to write WAV file at {}", lossy_utf8(path))));
  };

  // Only a plain regular file (or a path not there yet) is replaced through a
  // temporary; devices, pipes and symlinks are written where they are.
  struct stat st;
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  const bool replace = !exists || S_ISREG(st.st_mode);
  if (replace) {
    std::string temp;
    int raw = open_temp_beside(path, temp);
    if (raw >= 0) {
      Fd fd(raw);
      if (exists) ::fchmod(fd.get(), st.st_mode & 07777);
      int err = stream_wav(fd.get(), r, f, start, len);
      if (err == 0) err = fd.close();
      if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
      if (err != 0) {
        ::unlink(temp.c_str());
        return failed(err);
      }
      return {};
    }
  }
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) return failed(errno);
  Fd fd(raw);
  int err = stream_wav(fd.get(), r, f, start, len);
  if (err == 0) err = fd.close();
  if (err != 0) return failed(err);
  return {};
}

Status check_ring_wav_size(uint64_t capacity, uint64_t bytes_per_sample, uint16_t channels) {
  const bool is_float = bytes_per_sample == 4;
  const WavFormat f{1, channels, static_cast<uint16_t>(is_float ? 32 : 16),
                    is_float ? WavSampleKind::Float : WavSampleKind::Integer};
  const uint64_t head = wav_header_size(f) - 8;
  uint64_t data_bytes;
  uint64_t riff;
  if (__builtin_mul_overflow(capacity, bytes_per_sample, &data_bytes) ||
      __builtin_add_overflow(data_bytes, head, &riff) || riff > kMaxRiffSize) {
    return fail(AppError(fmt::format(
        "ring too large to save as WAV: a full ring of {} samples would exceed the "
        "{}-byte size limit of a WAV file; lower --ring-minutes",
        capacity, kMaxRiffSize)));
  }
  return {};
}

#define AURALITH_INSTANTIATE(S) \
  template Status write_full_wav<S>(const Recorder<S>&, const std::string&, uint32_t, uint16_t);
AURALITH_INSTANTIATE(float)
AURALITH_INSTANTIATE(int16_t)
AURALITH_INSTANTIATE(uint16_t)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
