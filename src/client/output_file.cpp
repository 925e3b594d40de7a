/*
 * Delivers a body either to standard output or through a FileReplacement, a choice fixed at
 * construction by comparing the path with "-". Control runs begin(), write() for each piece, then
 * commit(); the byte count grows only after a piece is fully written. OS errors pass through
 * failure(), which names the destination.
 */
#include "client/output_file.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"
#include "core/write_all.h"

namespace auralith {

OutputFile::OutputFile(std::string path)
    : path_(std::move(path)), to_stdout_(path_ == kStandardOutput), file_(path_) {}

OutputFile::~OutputFile() = default;

AppError OutputFile::failure(int err) const {
  if (to_stdout_) return AppError::from_errno(err).context("failed to write to standard output");
  return AppError::from_errno(err).context(fmt::format("failed to write {}", lossy_utf8(path_)));
}

Status OutputFile::begin() {
  begun_ = true;
  if (to_stdout_) return {};
  guard_ = std::make_unique<TempFileGuard>();
  if (OsStatus opened = file_.open(); !opened.ok()) {
    guard_.reset();
    return fail(failure(opened.error()));
  }
  // Armed only once the name is surely ours: a signal must never remove
  // somebody else's file of the same name.
  if (file_.temp_path().empty()) {
    guard_.reset();
  } else {
    guard_->arm(file_.temp_path());
  }
  return {};
}

Status OutputFile::write(std::span<const uint8_t> bytes) {
  if (to_stdout_) {
    if (auto w = write_all(STDOUT_FILENO, bytes); !w.ok()) return fail(failure(w.error()));
    written_ += bytes.size();
    return {};
  }
  if (OsStatus w = file_.write(bytes); !w.ok()) return fail(failure(w.error()));
  written_ += bytes.size();
  return {};
}

Status OutputFile::commit() {
  // A body that brought no pieces may never have called begin(); opening here still gives it a
  // target.
  if (!begun_) {
    if (Status s = begin(); !s.ok()) return s;
  }
  if (to_stdout_) return {};
  OsStatus done = file_.commit();
  // Released after the commit, whether or not it worked, so a signal during it still finds the
  // guard armed.
  guard_.reset();
  if (!done.ok()) return fail(failure(done.error()));
  return {};
}

}  // namespace auralith
