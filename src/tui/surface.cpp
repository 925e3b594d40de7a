/*
 * Draws frames on a terminal by sending only the cells that changed. draw lets the callback fill
 * current_, append_diff compares it with previous_ and emits escape codes for the differences, and
 * the buffers swap once the backend has taken the frame. The first draw, a new size or an earlier
 * failure makes it clear the screen and start from blank buffers. The tracked cursor position
 * carries over between frames to save positioning codes.
 */
#include "tui/surface.h"

#include <cstdio>

#include <fmt/format.h>

namespace auralith::tui {

namespace {

constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";

int fg_code(Color c) {
  if (c == Color::Default) return 39;
  int i = static_cast<int>(c);
  // Red (1) becomes 31 and LightRed (9) becomes 91.
  return i < 8 ? 30 + i : 90 + (i - 8);
}

int bg_code(Color c) {
  if (c == Color::Default) return 49;
  int i = static_cast<int>(c);
  return i < 8 ? 40 + i : 100 + (i - 8);
}

// Only the attributes that differ from the terminal's current ones.
void append_sgr(std::string& out, const Style& from, const Style& to) {
  if (from == to) return;
  out += "\x1b[";
  bool first = true;
  auto add = [&](int code) {
    if (!first) out.push_back(';');
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", code);
  };
  // Code 22 ends bold without touching the colours. Going from the default style to bold red gives
  // the codes 1;31.
  if (from.bold != to.bold) add(to.bold ? 1 : 22);
  if (from.fg != to.fg) add(fg_code(to.fg));
  if (from.bg != to.bg) add(bg_code(to.bg));
  out.push_back('m');
}

}  // namespace

Surface::Surface(std::unique_ptr<TerminalBackend> backend, Size size)
    : backend_(std::move(backend)), current_(size), previous_(size) {}

Result<Surface> Surface::create(std::unique_ptr<TerminalBackend> backend) {
  auto size = backend->size();
  if (!size.ok()) return fail(std::move(size).error());
  return Surface(std::move(backend), *size);
}

Surface::~Surface() {
  // A move leaves a unique_ptr null, and then there is no terminal here to restore.
  if (!backend_ || !cursor_hidden_) return;
  Status shown = backend_->write(kShowCursor);
  if (shown.ok()) shown = backend_->flush();
  if (!shown.ok())
    std::fprintf(stderr, "Failed to show the cursor: %s\n", shown.error().message().c_str());
}

Status Surface::hide_cursor() {
  if (auto s = backend_->write(kHideCursor); !s.ok()) return s;
  if (auto s = backend_->flush(); !s.ok()) return s;
  cursor_hidden_ = true;
  return {};
}

Status Surface::show_cursor() {
  if (auto s = backend_->write(kShowCursor); !s.ok()) return s;
  if (auto s = backend_->flush(); !s.ok()) return s;
  cursor_hidden_ = false;
  return {};
}

Status Surface::draw(const std::function<void(Frame&)>& render) {
  auto size = backend_->size();
  if (!size.ok()) return fail(std::move(size).error());
  std::string out;
  if (!cleared_ || *size != current_.size()) {
    current_ = CellBuffer(*size);
    previous_ = CellBuffer(*size);
    // What is on the screen is unknown now: clear it so the blank previous
    // buffer describes it, and start from the default style.
    out += "\x1b[0m\x1b[2J";
    cleared_ = true;
    // Without a known position, the first cell sent is addressed by row and column.
    cursor_known_ = false;
  }
  // After a swap this buffer still holds an older frame, so it is reset before the callback draws.
  current_.reset();
  Frame frame(current_);
  render(frame);
  append_diff(out);
  Status written = out.empty() ? Status{} : backend_->write(out);
  if (written.ok()) written = backend_->flush();
  if (!written.ok()) {
    // Part of the frame may have reached the screen: start over from a clear one.
    cleared_ = false;
    return written;
  }
  // Swapped only on success, so previous_ keeps describing what the screen shows.
  std::swap(current_, previous_);
  return {};
}

void Surface::append_diff(std::string& out) {
  Size size = current_.size();
  Style style;  // every draw starts and ends with the default style
  for (uint16_t y = 0; y < size.height; ++y) {
    for (uint16_t x = 0; x < size.width; ++x) {
      const Cell& cell = current_.at(x, y);
      // A continuation cell is covered by the two-cell character to its left and has nothing of
      // its own to send.
      if (cell == previous_.at(x, y) || cell.symbol == Cell::kContinuation) continue;
      if (!cursor_known_ || cursor_y_ != y || cursor_x_ != x) {
        // A change further right in the same row needs only a relative move: from column 4 to 7
        // the gap is 3.
        if (cursor_known_ && cursor_y_ == y && cursor_x_ < x) {
          uint32_t gap = x - cursor_x_;
          if (gap == 1) {
            out += "\x1b[C";
          } else {
            fmt::format_to(std::back_inserter(out), "\x1b[{}C", gap);
          }
        } else {
          // Terminal rows and columns count from 1, the buffer's from 0.
          fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
        }
      }
      append_sgr(out, style, cell.style);
      style = cell.style;
      append_utf8(out, cell.symbol);
      bool wide = x + 1 < size.width && current_.at(x + 1, y).symbol == Cell::kContinuation;
      cursor_known_ = true;
      // A two-cell character moves the cursor by 2. At the right edge this equals the width, which
      // x never reaches, so the next cell is addressed by row and column.
      cursor_x_ = x + (wide ? 2u : 1u);
      cursor_y_ = y;
    }
  }
  if (style != Style{}) out += "\x1b[0m";
}

}  // namespace auralith::tui
