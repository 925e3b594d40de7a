/*
 * Streams a file as a response body. Opening it fixes the descriptor and the size; each next()
 * then reads one piece from where the last ended, until that size is reached and an empty span
 * marks the end.
 */
#include "api/file_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace auralith {

namespace {

constexpr size_t kPieceBytes = 256 * 1024;

class FileBody : public BodySource {
 public:
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody() override { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::optional<uint64_t> size() const override { return size_; }

  Result<std::span<const uint8_t>> next() override {
    if (sent_ >= size_) return std::span<const uint8_t>();
    // The last piece is cut to what remains: 600000 bytes go out as 262144, 262144 and 75712. The
    // buffer is reused, so a returned span holds only until the following call.
    buffer_.resize(std::min<uint64_t>(kPieceBytes, size_ - sent_));
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(sent_));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes here means the file became shorter than the size announced, so it is reported
      // as an I/O error, not as a normal end.
      if (n <= 0)
        return fail(AppError::from_errno(n == 0 ? EIO : errno).context("failed to read the clip"));
      sent_ += static_cast<uint64_t>(n);
      return std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  uint64_t size_;
  uint64_t sent_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace

Result<std::unique_ptr<BodySource>> open_file_body(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(AppError::from_errno(err));
  }
  return std::unique_ptr<BodySource>(
      std::make_unique<FileBody>(fd, static_cast<uint64_t>(st.st_size)));
}

}  // namespace auralith
