#pragma once
// EventReader: key events from a terminal's input file descriptor, waiting
// at most a given time for one to arrive.

#include <chrono>

#include "core/result.h"
#include "tui/event.h"
#include "tui/key_parser.h"

namespace auralith::tui {

class EventReader {
 public:
  explicit EventReader(int fd) : fd_(fd) {}

  // True when an event can be read without waiting; waits up to `timeout`.
  // Once the input is closed it only waits out the timeout.
  Result<bool> poll(std::chrono::nanoseconds timeout);
  // The next event, waiting for one when none is ready.
  Result<Event> read();

 private:
  // Reads what is available; false when nothing came within `timeout`.
  Result<bool> fill(std::chrono::nanoseconds timeout);

  int fd_;
  bool closed_ = false;
  KeyParser parser_;
  std::optional<Event> ready_;
};

}  // namespace auralith::tui
