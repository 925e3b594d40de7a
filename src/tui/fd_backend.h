#pragma once
// FdBackend: a TerminalBackend over a terminal file descriptor (normally
// standard output). Writes are collected and sent with one write per flush;
// the size comes from TIOCGWINSZ.

#include <string>

#include "tui/backend.h"

namespace auralith::tui {

class FdBackend : public TerminalBackend {
 public:
  explicit FdBackend(int fd) : fd_(fd) {}

  Result<Size> size() override;
  Status write(std::string_view bytes) override;
  Status flush() override;

 private:
  int fd_;
  std::string pending_;
};

}  // namespace auralith::tui
