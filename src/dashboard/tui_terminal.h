#pragma once
// TuiTerminal: the terminal guard of serve mode. While it lives the terminal
// is in raw mode on the alternate screen with the cursor hidden, and is drawn
// on only through its surface; it puts the terminal back exactly once, when
// restore() is called or it is destroyed.

#include <functional>
#include <optional>

#include "core/result.h"
#include "tui/event_reader.h"
#include "tui/frame.h"
#include "tui/raw_mode.h"
#include "tui/surface.h"

namespace auralith {

class TuiTerminal {
 public:
  // Raw mode on standard input, alternate screen and a surface on standard
  // output. Fails with "failed to enable raw mode", "failed to enter alternate
  // screen", "failed to initialize terminal" or "failed to hide cursor" in
  // front of the system's error, after undoing the steps already taken.
  // When either stream is not a terminal the failure's hint says to run
  // serve --headless.
  static Result<TuiTerminal> enter();

  TuiTerminal(TuiTerminal&& other) noexcept;
  TuiTerminal& operator=(TuiTerminal&&) = delete;
  TuiTerminal(const TuiTerminal&) = delete;
  TuiTerminal& operator=(const TuiTerminal&) = delete;
  ~TuiTerminal() { restore(); }

  // Shows the cursor, leaves the alternate screen, then turns raw mode off.
  // Failures are ignored so that every step runs; later calls do nothing.
  // An output terminal that was hung up is written to no more.
  void restore();

  // The input terminal was hung up (window closed, connection dropped): the
  // user has left.
  bool hung_up() const;

  Status draw(const std::function<void(tui::Frame&)>& render);
  tui::EventReader& events() { return events_; }

 private:
  static Result<TuiTerminal> enter_on(int in, int out);
  TuiTerminal(tui::RawMode raw, tui::Surface surface, int input_fd)
      : raw_(std::move(raw)), surface_(std::move(surface)), events_(input_fd) {}

  std::optional<tui::RawMode> raw_;
  std::optional<tui::Surface> surface_;
  tui::EventReader events_;
};

}  // namespace auralith
