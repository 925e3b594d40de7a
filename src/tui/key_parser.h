#pragma once
// KeyParser: turns the bytes a terminal sends for key presses into events.
// A lone Esc and the first byte of an escape sequence look the same, so an
// Esc at the very end of the input is held back until the caller says the
// input went quiet; arrow and function keys therefore never read as Esc.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "tui/event.h"

namespace auralith::tui {

class KeyParser {
 public:
  void feed(std::string_view bytes);

  // The next complete event. With `input_idle` a trailing partial sequence is
  // resolved as it stands (a lone Esc becomes the Esc key).
  std::optional<Event> next(bool input_idle);

  // True when the unparsed bytes could be the start of a longer sequence.
  bool waiting_for_more() const;

 private:
  std::string pending_;
};

}  // namespace auralith::tui
