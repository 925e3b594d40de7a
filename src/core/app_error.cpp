/*
 * Builds failure values and turns them into the text a user reads. Context wraps from the outside:
 * the newest message leads and older ones move down the list of causes, which report() prints in
 * that order.
 */
#include "core/app_error.h"

#include <cstring>

#include <fmt/format.h>

namespace auralith {

AppError AppError::from_errno(int err) { return AppError(os_error_text(err)); }

// The cast to an rvalue selects the overload below; without it this one would call itself forever.
AppError AppError::context(std::string context_message) const& {
  AppError copy = *this;
  return std::move(copy).context(std::move(context_message));
}

// Failure "a" with cause "b", given context "c", becomes "c" with causes "a", "b". The hint is
// moved across separately because the constructor takes none.
AppError AppError::context(std::string context_message) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(std::move(message_));
  for (auto& c : causes_) causes.push_back(std::move(c));
  AppError wrapped(std::move(context_message), std::move(causes));
  wrapped.hint_ = std::move(hint_);
  return wrapped;
}

AppError& AppError::set_hint(std::string hint) {
  hint_ = std::move(hint);
  return *this;
}

AppError& AppError::add_cause(std::string cause) {
  causes_.push_back(std::move(cause));
  return *this;
}

namespace {

// Continuation lines of a multi-line cause are indented under its first line.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.append(text, start, std::string::npos);
      return;
    }
    // The newline is copied along, so the indent lands at the start of the next line.
    out.append(text, start, nl - start + 1);
    out.append(indent);
    start = nl + 1;
  }
}

}  // namespace

std::string AppError::report() const {
  std::string out = "Error: " + message_ + "\n";
  if (causes_.size() == 1) {
    out += "\nCaused by:\n    ";
    append_indented(out, causes_[0], "    ");
    out += "\n";
  } else if (!causes_.empty()) {
    out += "\nCaused by:\n";
    for (size_t i = 0; i < causes_.size(); ++i) {
      // Five columns for the number plus a colon and a space make 7, the width of the continuation
      // indent.
      out += fmt::format("{:>5}: ", i);
      append_indented(out, causes_[i], "       ");
      out += "\n";
    }
  }
  if (!hint_.empty()) out += "\n" + hint_ + "\n";
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace auralith
