#pragma once
// OutputFile: where the read command puts a fetched window. Nothing at the
// path is created or truncated before the service has accepted the request,
// and a transfer that fails leaves an existing file as it was: a regular file
// (or one that does not exist yet) is replaced by a temporary file beside it
// once the whole body has arrived. Anything else (a FIFO another program
// reads, a device, /dev/stdout) is written straight, never renamed over; so
// is standard output itself, named "-".

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/http_client.h"
#include "client/temp_file_guard.h"
#include "core/file_replacement.h"
#include "core/result.h"

namespace auralith {

class OutputFile : public BodySink {
 public:
  // `path` holds the argument's bytes as typed; nothing is touched yet.
  explicit OutputFile(std::string path);
  // An unfinished temporary file is removed; the target is left alone.
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Resolves the path and opens the temporary file or the target itself.
  Status begin() override;
  Status write(std::span<const uint8_t> bytes) override;
  // After the whole body: closes and moves a temporary file into place.
  Status commit();

  uint64_t bytes_written() const { return written_; }

  // The path that names standard output, and how messages name it.
  static constexpr std::string_view kStandardOutput = "-";
  static constexpr std::string_view kStandardOutputName = "standard output";

 private:
  AppError failure(int err) const;

  std::string path_;
  bool to_stdout_ = false;  // path_ is "-"
  // Declared before file_ so that an unfinished temporary file is removed
  // before the guard stops watching for signals.
  std::unique_ptr<TempFileGuard> guard_;  // while a temporary file exists
  FileReplacement file_;
  bool begun_ = false;
  uint64_t written_ = 0;
};

}  // namespace auralith
