#pragma once
// AppError: the failure value every operation returns. A message plus the
// chain of underlying causes, outermost first. Only the entry point prints it.

#include <string>
#include <vector>

namespace auralith {

class AppError {
 public:
  explicit AppError(std::string message) : message_(std::move(message)) {}
  AppError(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // A failure of the operating system: strerror's text and " (os error N)".
  static AppError from_errno(int err);

  // Puts a context message in front: the current message becomes the first cause.
  AppError context(std::string context_message) const&;
  AppError context(std::string context_message) &&;

  // Appends one more underlying cause at the end of the chain.
  AppError& add_cause(std::string cause);

  // What the user can do about the failure: one line the report ends with,
  // after the chain. Kept when context is put in front.
  AppError& set_hint(std::string hint);
  const std::string& hint() const { return hint_; }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The failure report: "Error: ...", then "Caused by:" and the causes, then
  // an empty line and the hint when there is one; ends with a newline.
  std::string report() const;

  // The same failure: message and causes. The hint is advice about it, not
  // part of what failed.
  bool operator==(const AppError& other) const {
    return message_ == other.message_ && causes_ == other.causes_;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::string hint_;  // empty: none
};

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace auralith
