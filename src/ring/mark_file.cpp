/*
 * Turns a ring's marks into one checksummed byte image and back. Writing builds the image in
 * memory, puts it in a temporary file, flushes and renames that over the old one, then syncs the
 * directory. Reading loads the file up to a size limit and checks magic, checksum and version in
 * that order before parsing marks. Both directions raise the next id above the largest id present.
 */
#include "ring/mark_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/file_replacement.h"
#include "core/text.h"
#include "core/write_all.h"

namespace auralith {

namespace {

constexpr char kMagic[16] = {'A', 'U', 'R', 'A', 'L', 'I', 'T',  'H',
                             '-', 'M', 'A', 'R', 'K', 'S', '\n', '\0'};
constexpr uint32_t kLayoutVersion = 2;
// Without the next id.
constexpr uint32_t kFirstLayoutVersion = 1;

// Gives 1 for no marks. Ids 3 and 7 in either order give 8.
uint64_t after_largest(std::span<const Mark> marks) {
  uint64_t next = 1;
  for (const Mark& m : marks) next = std::max(next, m.id + 1);
  return next;
}

std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // This is the bit-reversed Castagnoli polynomial, so bits leave at the low end. Entry 128
    // shifts down to 1 in seven steps and the eighth makes it 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

// Low byte first whatever the host's byte order: 0x0102 in two bytes is appended as 02 01.
void put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A short read clears `ok` for good and returns 0, so several fields can be taken before one
// check. `at` never passes the end, which keeps the subtraction in take from wrapping.
struct Reader {
  std::span<const uint8_t> in;
  size_t at = 0;
  bool ok = true;
  uint64_t take(int bytes) {
    if (in.size() - at < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{in[at + i]} << (8 * i);
    at += bytes;
    return v;
  }
};

AppError unreadable(const std::string& path, std::string why) {
  return AppError(std::move(why))
      .context(fmt::format("the marks file {} cannot be read", lossy_utf8(path)));
}

}  // namespace

uint32_t marks_crc32c(std::span<const uint8_t> bytes) {
  static const std::array<uint32_t, 256> table = crc_table();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string mark_file_path(const std::string& ring_path) { return ring_path + ".marks"; }

Status write_mark_file(const std::string& path, std::span<const Mark> marks,
                       std::optional<uint64_t> next_id) {
  std::vector<uint8_t> image(std::begin(kMagic), std::end(kMagic));
  put(image, kLayoutVersion, 4);
  put(image, marks.size(), 4);
  // A caller's next id that is too low is raised: 5 with marks 3 and 7 is stored as 8.
  put(image, std::max(next_id.value_or(1), after_largest(marks)), 8);
  // Each mark takes 27 bytes (8 + 8 + 1 + 8 + 2) plus its label; the reader's size limit counts on
  // this.
  for (const Mark& m : marks) {
    put(image, m.id, 8);
    put(image, m.position, 8);
    put(image, m.time ? 1 : 0, 1);
    put(image, static_cast<uint64_t>(m.time.value_or(0)), 8);
    put(image, m.label.size(), 2);
    image.insert(image.end(), m.label.begin(), m.label.end());
  }
  put(image, marks_crc32c(image), 4);

  const std::string temp = path + ".tmp";
  // `err` is passed by value, so the unlink cannot change the errno being reported.
  auto failed = [&](int err) {
    ::unlink(temp.c_str());
    return fail(AppError::from_errno(err).context(
        fmt::format("failed to write the marks file {}", lossy_utf8(path))));
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  Result<void, int> written = write_all(fd, std::span<const uint8_t>(image));
  int err = written.ok() ? 0 : written.error();
  // On disk before it replaces the old file: a power cut leaves one whole
  // file or the other.
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  // An earlier error is kept over one from close, and the rename runs only if everything before it
  // succeeded.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) return failed(err);
  // The rename itself is on the disk only once the directory is: a mark the
  // client was told of must not vanish with a power cut.
  if (OsStatus synced = sync_parent_directory(path); !synced) {
    // The new file already stands at `path` here, although the call reports failure.
    return fail(AppError::from_errno(synced.error())
                    .context(fmt::format("failed to write the marks file {}", lossy_utf8(path))));
  }
  return {};
}

Result<std::vector<Mark>> read_mark_file(const std::string& path) {
  Result<MarkFileContent> content = read_mark_file_content(path);
  if (!content) return fail(std::move(content).error());
  return std::move(content->marks);
}

Result<MarkFileContent> read_mark_file_content(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return MarkFileContent{};
    return fail(unreadable(path, os_error_text(errno)));
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[64 * 1024];
  // kMaxMarks marks of the longest label, and then some.
  constexpr size_t kLimit = 16 + 16 + kMaxMarks * (27 + kMaxMarkLabelBytes) + 4;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(unreadable(path, os_error_text(err)));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    // Stops soon after the limit, so a huge foreign file is not loaded whole.
    if (bytes.size() > kLimit) break;
  }
  ::close(fd);
  if (bytes.size() > kLimit) return fail(unreadable(path, "it is too large"));
  // The 12 bytes are version, count and checksum, the least a version 1 file without marks holds.
  // The check also keeps the subtraction of 4 below from wrapping.
  if (bytes.size() < sizeof kMagic + 12 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return fail(unreadable(path, "it is not a marks file"));
  }
  const std::span<const uint8_t> body(bytes.data(), bytes.size() - 4);
  Reader crc{std::span<const uint8_t>(bytes).subspan(bytes.size() - 4)};
  if (crc.take(4) != marks_crc32c(body))
    return fail(unreadable(path, "its checksum does not match"));
  Reader r{body, sizeof kMagic};
  const uint64_t version = r.take(4);
  if (version != kLayoutVersion && version != kFirstLayoutVersion) {
    return fail(unreadable(path, "its layout version is unknown"));
  }
  const uint64_t count = r.take(4);
  if (count > kMaxMarks) return fail(unreadable(path, "it holds too many marks"));
  const uint64_t next_id = version == kLayoutVersion ? r.take(8) : 1;
  std::vector<Mark> marks;
  for (uint64_t i = 0; i < count && r.ok; ++i) {
    Mark m;
    m.id = r.take(8);
    m.position = r.take(8);
    const bool timed = r.take(1) != 0;
    // Taken even when the time is unknown, since the field is always stored and the label length
    // follows it.
    const auto time = static_cast<UnixNanos>(r.take(8));
    if (timed) m.time = time;
    const size_t len = r.take(2);
    if (!r.ok || len > kMaxMarkLabelBytes || body.size() - r.at < len) {
      r.ok = false;
      break;
    }
    m.label.assign(reinterpret_cast<const char*>(body.data() + r.at), len);
    r.at += len;
    marks.push_back(std::move(m));
  }
  // Bytes left over after the last mark are refused just like missing ones.
  if (!r.ok || r.at != body.size()) return fail(unreadable(path, "it is torn"));
  const uint64_t next = std::max(next_id, after_largest(marks));
  return MarkFileContent{std::move(marks), next};
}

}  // namespace auralith
