/*
 * Turns resolved settings into the listing, one line per setting in the order given, and builds
 * the sentence for a checked file. Both pass what they print through shown_text.
 */
#include "cli/settings_report.h"

#include <fmt/format.h>

#include "cli/config_file.h"

namespace auralith {

std::string settings_report(const std::vector<Setting>& settings) {
  std::string out;
  for (const Setting& s : settings) {
    // An unset option has no value to dereference, so it leaves the loop before its source is
    // looked at.
    if (!s.value) {
      out += fmt::format("# {} is not set\n", shown_text(s.name));
      continue;
    }
    std::string from;
    switch (s.source) {
      case SettingSource::Default:
        from = "default";
        break;
      case SettingSource::CommandLine:
        from = "command line";
        break;
      case SettingSource::File:
        from = fmt::format("from {}:{}", shown_text(s.file), s.line);
        break;
    }
    out += fmt::format("{} = {}  # {}\n", shown_text(s.name), shown_text(*s.value), from);
  }
  return out;
}

std::string valid_file_line(const ConfigArgs& args) {
  const std::string& file = args.file ? *args.file : args.serve.config.value_or("");
  return fmt::format("{}: valid\n", shown_text(file));
}

}  // namespace auralith
