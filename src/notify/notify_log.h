#pragma once
// Where the webhooks and MQTT write their lines for the service's log (an
// endpoint or broker lost and back); none: nothing is written.

#include <functional>
#include <string>

#include "core/journal_line.h"

namespace auralith {

using NotifyLog = std::function<void(LogPriority priority, const std::string& line)>;

inline void notify_log(const NotifyLog& log, LogPriority priority, const std::string& line) {
  if (log) log(priority, line);
}

}  // namespace auralith
