#pragma once
// What `auralith config` prints: the settings serve would run with, one
// `name = value` line each with where it came from, and the sentence of a
// file that passed its check.

#include <string>
#include <vector>

#include "cli/cli.h"

namespace auralith {

// "listen = 127.0.0.1:7345  # default", "headless = true  # command line",
// "archive = /srv/a  # from /etc/auralith/auralith.conf:12", and
// "# mqtt-topic is not set" for an option without a value or a default.
// Names and values pass through shown_text (config_file.h).
std::string settings_report(const std::vector<Setting>& settings);

// "<FILE>: valid\n" for `config check`.
std::string valid_file_line(const ConfigArgs& args);

}  // namespace auralith
