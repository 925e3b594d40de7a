#pragma once
// MemoryBackend: a TerminalBackend that keeps what is written in memory, with
// a settable size and failures on demand; for off-screen drawing and
// measuring what a draw would send to a terminal.

#include <string>

#include "tui/backend.h"

namespace auralith::tui {

class MemoryBackend : public TerminalBackend {
 public:
  explicit MemoryBackend(Size size) : size_(size) {}

  Result<Size> size() override { return size_; }
  Status write(std::string_view bytes) override {
    if (fail_writes) return fail(AppError("Broken pipe (os error 32)"));
    written.append(bytes);
    return {};
  }
  Status flush() override {
    ++flushes;
    return {};
  }

  void resize(Size size) { size_ = size; }

  std::string written;
  int flushes = 0;
  bool fail_writes = false;

 private:
  Size size_;
};

}  // namespace auralith::tui
