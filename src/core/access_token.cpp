/*
 * Reads, checks or creates the file that holds the access token, and compares a presented token
 * with the expected one. Both ways of loading a token go through read_all for the raw bytes and
 * parse_token for the first line, so the same text passes or fails in either.
 * load_or_create_token_file first checks the file's type and mode, and makes a new token only when
 * open reports that nothing is there. Descriptors sit in an Fd, so an early return closes them.
 */
#include "core/access_token.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"
#include "core/write_all.h"

namespace auralith {

namespace {

// Owns a descriptor for one scope; the negative value of a failed open is left alone.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

AppError file_failure(const std::string& what, const std::string& path, int err) {
  return AppError::from_errno(err).context(fmt::format("{} {}", what, lossy_utf8(path)));
}

Result<std::string> parse_token(const std::string& text, const std::string& path) {
  std::string_view line(text);
  // Without a newline, find gives npos and substr keeps the whole text.
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  // Works whether char is signed or not: a byte of 0x80 or more is either negative, so below 0x21,
  // or above 0x7E. A space inside the token fails here too, since only the ends were trimmed.
  for (char c : line) {
    if (c < 0x21 || c > 0x7E) {
      return fail(AppError(fmt::format("token file {} holds characters other than visible ASCII",
                                       lossy_utf8(path))));
    }
  }
  if (line.size() < kMinTokenLength) {
    return fail(AppError(fmt::format("token file {} holds a token shorter than {} characters",
                                     lossy_utf8(path), kMinTokenLength)));
  }
  return std::string(line);
}

Result<std::string> read_all(int fd, const std::string& path) {
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_failure("failed to read token file", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A token is one short line; a large file is not a token file.
    if (text.size() > 4096) {
      return fail(AppError(fmt::format("token file {} is too large", lossy_utf8(path))));
    }
  }
  return text;
}

Result<std::string> generate_token() {
  unsigned char bytes[kGeneratedTokenBytes];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from `got`
  // until the array is full.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::from_errno(errno).context("failed to generate an access token"));
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  // Two digits per byte with the leading zero kept (10 gives "0a"), so the length is the same for
  // every token.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

Result<std::string> read_token_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(file_failure("failed to open token file", path, errno));
  Result<std::string> text = read_all(f.fd, path);
  if (!text) return text;
  return parse_token(*text, path);
}

Result<std::string> load_or_create_token_file(const std::string& path) {
  // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symlink; the second
  // open follows it, and the checks below then apply to the file it leads to.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0 && errno == ELOOP) {
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a symlink the user chose
  }
  if (f.fd >= 0) {
    // fstat asks about the open descriptor, not the path, so the checks concern the very file that
    // is read next.
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
      return fail(file_failure("failed to read token file", path, errno));
    if (!S_ISREG(st.st_mode)) {
      return fail(AppError(fmt::format("token file {} is not a regular file", lossy_utf8(path))));
    }
    // One bit for group or others is enough to refuse: 0640 & 077 is 040, while 0600 & 077 is 0.
    if ((st.st_mode & 077) != 0) {
      return fail(AppError(fmt::format(
          "token file {} may be read or written by other users (mode {:04o}); run chmod 600 on it",
          lossy_utf8(path), st.st_mode & 07777)));
    }
    Result<std::string> text = read_all(f.fd, path);
    if (!text) return text;
    return parse_token(*text, path);
  }
  // errno still comes from the last open. A dangling symlink also gives ENOENT, but the O_EXCL
  // create below then fails on the link.
  if (errno != ENOENT) return fail(file_failure("failed to open token file", path, errno));

  Result<std::string> token = generate_token();
  if (!token) return token;
  // O_EXCL: never write through a file someone slipped in meanwhile.
  Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) return fail(file_failure("failed to create token file", path, errno));
  // The mode given to open is reduced by the umask; 0600 is wanted exactly.
  if (::fchmod(out.fd, 0600) != 0) {
    return fail(file_failure("failed to create token file", path, errno));
  }
  if (auto w = write_all(out.fd, *token + "\n"); !w.ok()) {
    ::unlink(path.c_str());
    return fail(file_failure("failed to write token file", path, w.error()));
  }
  // EINVAL means the file cannot be synced at all, which is not taken as a failure. Otherwise
  // errno is saved before unlink can overwrite it.
  if (::fsync(out.fd) != 0 && errno != EINVAL) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(file_failure("failed to write token file", path, err));
  }
  return token;
}

bool tokens_equal(std::string_view presented, std::string_view expected) {
  // The length of the expected token is no secret (it is fixed by its
  // kind); the walk covers all of it whatever was presented.
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  // Differences are only ORed in, so one unequal byte or a length mismatch keeps `diff` nonzero.
  // Zero stands in past the end of a shorter `presented`; the extra characters of a longer one are
  // not read.
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
  }
  // Keeps the compiler from stopping the loop at the first difference.
  volatile unsigned char sink = diff;
  return sink == 0;
}

}  // namespace auralith
