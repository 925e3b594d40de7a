/*
 * Expands percent fields in a name from a UTC time, and tells whether a name has such fields. Both
 * functions recognise fields through the same letter list, so a letter added there also needs a
 * case in the switch, or it would print as a percent sign.
 */
#include "core/time_fields.h"

#include <ctime>
#include <string_view>

#include <fmt/format.h>

namespace auralith {

namespace {

constexpr std::string_view kFields = "YmdHMSjs%";

bool is_field(char c) { return kFields.find(c) != std::string_view::npos; }

}  // namespace

bool has_time_fields(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '%' && is_field(pattern[i + 1])) return true;
  }
  return false;
}

std::string expand_time_fields(std::string_view pattern,
                               std::chrono::system_clock::time_point when) {
  // Flooring rounds towards the past: half a second before the epoch becomes -1, not 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  std::string out;
  out.reserve(pattern.size() + 16);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A percent sign at the end or before an unknown letter is copied alone, and the next
    // character gets its own turn.
    if (c != '%' || i + 1 == pattern.size() || !is_field(pattern[i + 1])) {
      out += c;
      continue;
    }
    // The increment consumes the field letter, so "%%Y" yields "%Y" and not a year.
    switch (pattern[++i]) {
      case 'Y':
        out += fmt::format("{:04}", utc.tm_year + 1900);
        break;
      case 'm':
        out += fmt::format("{:02}", utc.tm_mon + 1);
        break;
      case 'd':
        out += fmt::format("{:02}", utc.tm_mday);
        break;
      case 'H':
        out += fmt::format("{:02}", utc.tm_hour);
        break;
      case 'M':
        out += fmt::format("{:02}", utc.tm_min);
        break;
      case 'S':
        out += fmt::format("{:02}", utc.tm_sec);
        break;
      case 'j':
        out += fmt::format("{:03}", utc.tm_yday + 1);
        break;
      case 's':
        out += fmt::format("{}", static_cast<long long>(t));
        break;
      default:
        out += '%';
        break;  // "%%"
    }
  }
  return out;
}

}  // namespace auralith
