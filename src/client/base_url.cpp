/*
 * Builds request URLs by joining a trimmed base, a fixed path and a query. Reads have two forms:
 * counts_back picks the window measured in samples from the head, and otherwise the given keys are
 * listed one by one. Texts the user typed go through query_value before they enter a query.
 */
#include "client/base_url.h"

#include <fmt/format.h>

namespace auralith {

std::string trim_base_url(std::string_view base) {
  // With nothing but slashes, or an empty base, the search finds no character and the result is
  // empty.
  size_t end = base.find_last_not_of('/');
  return std::string(base.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

std::string status_url(std::string_view server) {
  return fmt::format("{}/status", trim_base_url(server));
}

std::string query_value(std::string_view text) {
  std::string out;
  // Bytes are taken as unsigned so that those from 0x80 up format as two hex digits; "+01:00"
  // becomes "%2B01:00".
  for (unsigned char c : text) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Sample counts play no part here, so giving count_samples alone still selects this form.
bool counts_back(const ReadArgs& args) {
  return !args.seconds && !args.end_back_seconds && !args.from && !args.to && !args.start;
}

std::string read_url(const ReadArgs& args) {
  if (counts_back(args)) {
    return fmt::format("{}/read?end_back_samples={}&count_samples={}&format={}",
                       trim_base_url(args.server), args.end_back_samples,
                       args.count_samples.value_or(0), slice_format_word(args.format));
  }
  std::string query;
  // Each pair ends in "&", so format can follow directly, whether or not any key was added.
  auto add = [&](std::string_view key, std::string_view value) {
    query += fmt::format("{}={}&", key, query_value(value));
  };
  if (args.start) add("start", fmt::format("{}", *args.start));
  if (args.count_samples) add("count_samples", fmt::format("{}", *args.count_samples));
  if (args.seconds) add("seconds", *args.seconds);
  if (args.end_back_seconds) add("end_back_seconds", *args.end_back_seconds);
  if (args.from) add("from", *args.from);
  if (args.to) add("to", *args.to);
  return fmt::format("{}/read?{}format={}", trim_base_url(args.server), query,
                     slice_format_word(args.format));
}

std::string stream_url(const TailArgs& args) {
  std::string query;
  if (args.start) query += fmt::format("start={}&", *args.start);
  if (args.seconds_ago) query += fmt::format("seconds_ago={}&", query_value(*args.seconds_ago));
  if (args.from) query += fmt::format("from={}&", query_value(*args.from));
  return fmt::format("{}/stream?{}format={}", trim_base_url(args.server), query,
                     slice_format_word(args.format));
}

}  // namespace auralith
