/*
 * Turns peak levels into bounded integers and keeps a sliding window of the latest.
 */
#include "dashboard/dashboard_frame.h"

#include <cmath>

namespace auralith {

uint64_t peak_history_entry(float peak_level) {
  if (std::isnan(peak_level)) return 0;
  float clamped = std::fmin(std::fmax(peak_level, 0.0f), 1.0f);
  // A level of 0.5 becomes 500, and anything from 1.0 up becomes 1000.
  return static_cast<uint64_t>(clamped * 1000.0f);
}

void push_peak_history(std::vector<uint64_t>& history, float peak_level) {
  history.push_back(peak_history_entry(peak_level));
  if (history.size() > kPeakHistoryLimit) {
    history.erase(history.begin(), history.end() - kPeakHistoryLimit);
  }
}

}  // namespace auralith
