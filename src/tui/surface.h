#pragma once
// Surface: a full-screen, double-buffered drawing surface. Each draw renders
// into a fresh buffer and writes only the cells that differ from the previous
// draw, with the fewest cursor moves and colour changes; when the terminal's
// size has changed it resizes and clears the screen first.

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "tui/backend.h"
#include "tui/cell_buffer.h"
#include "tui/frame.h"

namespace auralith::tui {

class Surface {
 public:
  // Reads the terminal's size; fails when it cannot be read.
  static Result<Surface> create(std::unique_ptr<TerminalBackend> backend);

  Surface(Surface&&) noexcept = default;
  Surface& operator=(Surface&&) = delete;
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  // Shows the cursor again when it is still marked hidden; if even that fails
  // the error goes to standard error, as there is nobody left to report it to.
  ~Surface();

  Status draw(const std::function<void(Frame&)>& render);

  // Write the cursor sequence and flush; the hidden mark follows only success.
  Status hide_cursor();
  Status show_cursor();
  bool cursor_hidden() const { return cursor_hidden_; }
  // The terminal has gone away (hung up): nothing more is written to it, not
  // even the cursor on destruction, and no message says it could not be.
  void abandon() { cursor_hidden_ = false; }

  Size size() const { return current_.size(); }
  TerminalBackend& backend() { return *backend_; }
  // The cells of the latest draw.
  const CellBuffer& last_buffer() const { return previous_; }

 private:
  Surface(std::unique_ptr<TerminalBackend> backend, Size size);

  void append_diff(std::string& out);

  std::unique_ptr<TerminalBackend> backend_;
  CellBuffer current_;
  CellBuffer previous_;
  bool cleared_ = false;
  bool cursor_hidden_ = false;
  // Where the terminal's cursor is after our last write, when known.
  bool cursor_known_ = false;
  uint32_t cursor_x_ = 0;
  uint16_t cursor_y_ = 0;
};

}  // namespace auralith::tui
