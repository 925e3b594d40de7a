#include "dashboard/tui_terminal.h"

#include <unistd.h>

#include "core/write_all.h"
#include "tui/fd_backend.h"
#include "tui/hangup.h"

namespace auralith {

namespace {

constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";

// Started by a script, a service manager or with a stream redirected, serve
// has no dashboard to show: say how to run it there.
constexpr const char* kNoTerminalHint = "(no terminal: run `auralith serve --headless`)";

}  // namespace

Result<TuiTerminal> TuiTerminal::enter() {
  const int in = STDIN_FILENO;
  const int out = STDOUT_FILENO;
  Result<TuiTerminal> entered = enter_on(in, out);
  if (!entered && (::isatty(in) != 1 || ::isatty(out) != 1)) {
    return fail(std::move(entered).error().set_hint(kNoTerminalHint));
  }
  return entered;
}

Result<TuiTerminal> TuiTerminal::enter_on(int in, int out) {
  auto raw = tui::RawMode::enable(in);
  if (!raw.ok()) return fail(std::move(raw).error().context("failed to enable raw mode"));

  // A failure further on hands the terminal back as it was (raw mode ends with
  // `raw`); a half-set-up terminal is worse than no dashboard.
  if (auto w = write_all(out, kEnterAlternateScreen); !w.ok()) {
    return fail(AppError::from_errno(w.error()).context("failed to enter alternate screen"));
  }
  auto surface = tui::Surface::create(std::make_unique<tui::FdBackend>(out));
  if (!surface.ok()) {
    (void)write_all(out, kLeaveAlternateScreen);
    return fail(std::move(surface).error().context("failed to initialize terminal"));
  }
  if (auto s = surface->hide_cursor(); !s.ok()) {
    (void)write_all(out, kLeaveAlternateScreen);
    return fail(std::move(s).error().context("failed to hide cursor"));
  }
  return TuiTerminal(std::move(*raw), std::move(*surface), in);
}

// A moved-from guard must not restore anything: std::optional keeps its
// moved-from contents engaged, so disengage them explicitly.
TuiTerminal::TuiTerminal(TuiTerminal&& other) noexcept
    : raw_(std::move(other.raw_)),
      surface_(std::move(other.surface_)),
      events_(std::move(other.events_)) {
  other.raw_.reset();
  other.surface_.reset();
}

// The input side is the user's session: its hang-up means they have gone. An
// output terminal that went away alone is a failure to draw.
bool TuiTerminal::hung_up() const { return tui::terminal_hung_up(STDIN_FILENO); }

void TuiTerminal::restore() {
  if (!surface_) return;
  // Nothing written there arrives any more; say nothing about the cursor.
  if (tui::terminal_hung_up(STDOUT_FILENO)) surface_->abandon();
  (void)surface_->show_cursor();
  if (surface_->backend().write(kLeaveAlternateScreen).ok()) (void)surface_->backend().flush();
  if (raw_) (void)raw_->disable();
  raw_.reset();
  surface_.reset();  // shows the cursor once more if that failed above
}

Status TuiTerminal::draw(const std::function<void(tui::Frame&)>& render) {
  if (!surface_) return fail(AppError("terminal was already restored"));
  return surface_->draw(render);
}

}  // namespace auralith
