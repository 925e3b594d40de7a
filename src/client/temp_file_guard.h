#pragma once
// TempFileGuard: while the read command streams into a temporary file, an
// interrupt, hang-up or termination signal removes that file before the
// process ends the way the signal would end it, so no half-written window is
// left behind. One guard at a time; handlers are restored when it ends.

#include <string>

namespace auralith {

class TempFileGuard {
 public:
  TempFileGuard();
  ~TempFileGuard();
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  // The file to remove from now on.
  void arm(const std::string& path);

 private:
  // Once the guard ends.
  void disarm();
};

}  // namespace auralith
