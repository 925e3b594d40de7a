/*
 * Turns clip causes and clip states into words, and cause words back into causes. Both cause
 * functions search one table, so a new row there serves both directions.
 */
#include "clips/clip_request.h"

namespace auralith {

namespace {
constexpr std::pair<ClipCause, std::string_view> kCauseWords[] = {
    {ClipCause::Api, "api"},     {ClipCause::Key, "key"},   {ClipCause::Signal, "signal"},
    {ClipCause::Level, "level"}, {ClipCause::Mqtt, "mqtt"},
};
}  // namespace

std::string_view clip_cause_word(ClipCause cause) {
  for (const auto& [c, word] : kCauseWords) {
    if (c == cause) return word;
  }
  // Reached only by a cause with no row in the table; its word would then read back as Api.
  return "api";
}

std::optional<ClipCause> clip_cause_from_word(std::string_view word) {
  for (const auto& [c, w] : kCauseWords) {
    if (w == word) return c;
  }
  return std::nullopt;
}

std::string_view clip_state_word(ClipState state) {
  switch (state) {
    case ClipState::Pending:
      return "pending";
    case ClipState::Saved:
      return "saved";
    case ClipState::Failed:
      return "failed";
  }
  return "pending";
}

}  // namespace auralith
