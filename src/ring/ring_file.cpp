/*
 * Keeps one locked descriptor and uses it to check, map, rebuild and mark a ring file. The
 * inspecting methods read the head of the file and leave its judgement to the layout's parser,
 * whose result then sizes the mapping for recovery. Rebuilding runs the other way: empty the file,
 * write a header marked saved, reserve the blocks, map them, and only then clear the mark. The
 * saved word in the file ties these together, since it decides whether a later inspection reports
 * audio that still has to be rescued.
 */
#include "ring/ring_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_replacement.h"
#include "core/text.h"

namespace auralith {

namespace {

// Reads up to `size` bytes from the start of the file, resuming after interruptions.
Result<size_t, int> read_head(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    // End of file is no error: the short count goes back to the caller, and the parser reports the
    // file as truncated.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Returns 0 or the errno value. A write may take only part of the bytes, so the loop carries on
// behind them: if 5 of 8 bytes went out, the next call writes 3 at offset + 5.
int write_at(int fd, const uint8_t* bytes, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

AppError RingFile::error(std::string what, int err) const {
  return AppError::from_errno(err).context(fmt::format("{} {}", what, lossy_utf8(path_)));
}

Result<RingFile> RingFile::open(const std::string& path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  // Private like the recording it holds, whatever the umask allows.
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    return fail(AppError::from_errno(errno).context(
        fmt::format("failed to open ring file {}", lossy_utf8(path))));
  }
  // From here on the object owns the descriptor, so each failure return below closes it.
  RingFile file(path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(file.error("failed to inspect ring file", errno));
  // A FIFO or a device can be opened too, but has no stored length to check or map.
  if (!S_ISREG(st.st_mode)) {
    return fail(AppError(fmt::format("ring file {} is not a regular file", lossy_utf8(path))));
  }
  // LOCK_NB makes a held lock fail at once instead of waiting for the other holder to finish. The
  // lock belongs to this open file description, so even a second open in the same process is
  // refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(
          AppError(fmt::format("ring file {} is in use by another process", lossy_utf8(path))));
    }
    return fail(file.error("failed to lock ring file", errno));
  }
  return file;
}

RingFile::~RingFile() {
  if (fd_ >= 0) ::close(fd_);  // also releases the lock
}

// The source is left with -1, so its destructor neither closes the descriptor nor drops the lock
// that moved here.
RingFile::RingFile(RingFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      header_page_(std::move(other.header_page_)),
      samples_(std::move(other.samples_)),
      header_(std::move(other.header_)) {}

RingFile& RingFile::operator=(RingFile&& other) noexcept {
  // Without this test, a self-assignment would close the very descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    header_page_ = std::move(other.header_page_);
    samples_ = std::move(other.samples_);
    header_ = std::move(other.header_);
  }
  return *this;
}

Result<std::optional<RingFileHeader>> RingFile::inspect() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(error("failed to inspect ring file", errno));
  // An empty file is what open leaves when it creates one; the parser would refuse it for lacking
  // the signature.
  if (st.st_size == 0) return std::optional<RingFileHeader>();
  uint8_t head[kRingFileHeaderSize];
  Result<size_t, int> got = read_head(fd_, head, sizeof head);
  if (!got) return fail(error("failed to read ring file", got.error()));
  // Asked before the full check, because a recreate that stopped part way leaves a file marked
  // saved but shorter than its header describes. read_header would fail on that as truncated,
  // although nothing in it needs saving.
  if (ring_file_marked_saved({head, *got})) return std::optional<RingFileHeader>();
  Result<RingFileHeader> header = read_header();
  if (!header) return fail(std::move(header).error());
  // Also the outcome when a pending push may have overwritten everything that was stored.
  if (recoverable_extent(*header).count == 0) return std::optional<RingFileHeader>();
  return std::optional<RingFileHeader>(std::move(*header));
}

Result<RingFileHeader> RingFile::read_header() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(error("failed to inspect ring file", errno));
  uint8_t head[kRingFileHeaderSize];
  Result<size_t, int> got = read_head(fd_, head, sizeof head);
  if (!got) return fail(error("failed to read ring file", got.error()));
  return read_ring_file_header({head, *got}, static_cast<uint64_t>(st.st_size));
}

Result<ByteBuffer> RingFile::map(uint64_t offset, uint64_t length, bool writable) const {
  Result<ByteBuffer, int> mapped =
      ByteBuffer::map_file(fd_, offset, static_cast<size_t>(length), writable);
  if (!mapped) return fail(error("failed to map ring file", mapped.error()));
  return std::move(*mapped);
}

// Relies on the header having come from the parser, which accepts a file only if its size equals
// file_size() exactly; a longer mapping would fault when read past the end of the file. The header
// page is not mapped here, so live() has nothing to point at.
Status RingFile::map_for_recovery(const RingFileHeader& header) {
  Result<ByteBuffer> samples =
      map(kRingFileHeaderSize, header.file_size() - kRingFileHeaderSize, false);
  if (!samples) return fail(std::move(samples).error());
  samples_ = std::move(*samples);
  header_ = header;
  return {};
}

Status RingFile::recreate(const RingFileIdentity& identity) {
  // Mappings held here go before the file is cut, since touching a shared mapping beyond the new
  // end raises SIGBUS. A mapping already handed out by take_samples is not covered by this.
  header_page_ = ByteBuffer();
  samples_ = ByteBuffer();
  RingFileHeader h;
  h.format = identity.format;
  h.capacity = identity.capacity;
  h.counters.capacity = identity.capacity;
  h.source_label = identity.source_label.substr(0, kRingFileLabelMax);
  const uint64_t length = h.file_size();
  // Checked before the file is touched, so a refused format leaves the old content in place.
  if (h.format.sample_rate == 0 || h.format.sample_rate > kRingFileMaxSampleRate ||
      h.format.channels == 0 || h.format.channels > kRingFileMaxChannels) {
    return fail(AppError(fmt::format(
        "a ring file cannot hold a {} Hz, {}-channel stream (at most {} Hz and {} channels)",
        h.format.sample_rate, h.format.channels, kRingFileMaxSampleRate, kRingFileMaxChannels)));
  }

  // Emptied first, so the blocks reserved below are fresh zeros, and marked
  // saved until complete: whatever stops this part way leaves a file that
  // holds nothing to lose.
  if (::ftruncate(fd_, 0) != 0) return fail(error("failed to empty ring file", errno));
  const auto bytes = encode_ring_file_header(identity, /*saved=*/true);
  if (int err = write_at(fd_, bytes.data(), bytes.size(), 0); err != 0) {
    return fail(error("failed to write ring file header", err));
  }
  // Extends the file to its full length as well, and returns the error number instead of setting
  // errno.
  if (int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(length)); err != 0) {
    // The space is given back as far as it goes: the file is marked saved
    // either way, and the reservation's error is the one to report.
    [[maybe_unused]] const int shrunk = ::ftruncate(fd_, static_cast<off_t>(kRingFileHeaderSize));
    AppError cause = AppError::from_errno(err);
    if (err == EFBIG) {
      return fail(std::move(cause).context(fmt::format(
          "the ring file {} needs {} bytes, more than the file size limit allows (ulimit -f)",
          lossy_utf8(path_), length)));
    }
    if (err == ENOSPC) {
      return fail(std::move(cause).context(fmt::format(
          "not enough room for the ring file {}: it needs {} bytes", lossy_utf8(path_), length)));
    }
    return fail(std::move(cause).context(
        fmt::format("failed to reserve {} bytes for ring file {}", length, lossy_utf8(path_))));
  }
  // A file created just now must keep its name through a power cut, or the
  // audio the sync thread puts on the disk would be found by nobody.
  if (OsStatus named = sync_parent_directory(path_); !named.ok()) {
    return fail(error("failed to sync the directory of ring file", named.error()));
  }
  // Both mappings are held in locals until both exist, so a failure of the second leaves the
  // members empty.
  Result<ByteBuffer> page = map(0, kRingFileHeaderSize, true);
  if (!page) return fail(std::move(page).error());
  Result<ByteBuffer> samples = map(kRingFileHeaderSize, length - kRingFileHeaderSize, true);
  if (!samples) return fail(std::move(samples).error());
  header_page_ = std::move(*page);
  samples_ = std::move(*samples);
  header_ = std::move(h);
  // The last step turns the mark to 0. From then on an inspection looks at the counters to tell
  // whether there is audio to rescue.
  return write_header_word(ring_file_offset::kSaved, ring_file_checked_word(0, kSavedTag));
}

// Writes through the descriptor, in the machine's byte order, which is how the parser loads it.
// The word carries its own check, so the checksum over the fixed fields need not be renewed.
Status RingFile::write_header_word(size_t offset, uint64_t value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  if (int err = write_at(fd_, bytes, sizeof value, static_cast<off_t>(offset)); err != 0) {
    return fail(error("failed to write ring file header", err));
  }
  return {};
}

Status RingFile::mark_saved() {
  if (Status st = write_header_word(ring_file_offset::kSaved, ring_file_checked_word(1, kSavedTag));
      !st) {
    return st;
  }
  // The flag in memory follows only after the sync succeeded. If the sync fails, the file may
  // already show the mark while header() does not.
  if (::fdatasync(fd_) != 0) return fail(error("failed to write ring file header", errno));
  header_.saved = true;
  return {};
}

}  // namespace auralith
