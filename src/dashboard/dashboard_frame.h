#pragma once
// DashboardFrame: everything one drawing of the dashboard shows, copied out
// so that drawing never touches shared state; and the rule by which the
// main loop's peak history grows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/stream_format.h"
#include "timeline/ring_counters.h"

namespace auralith {

struct DashboardFrame {
  std::string source_label;
  std::string source_detail;
  std::string api_url;                 // "http://" + the listen text as typed
  std::string page_url;                // the web page's address; empty: not shown
  std::string output_path;             // displayable text (ill-formed UTF-8 replaced)
  std::string sample_format;           // the ring's sample type: "f32", "i16" or "u16"
  std::vector<uint64_t> peak_history;  // 0..1000 each, oldest first
  std::optional<float> run_seconds;
  std::chrono::nanoseconds elapsed{0};
  uint64_t ring_bytes = 0;
  RingCounters counters;
  StreamFormat format;
  std::vector<std::string> notices;  // start-up notices, shown in the console
};

inline constexpr size_t kPeakHistoryLimit = 160;

// A peak level as a history entry: clamped to 0..1, times 1000 in single
// precision, truncated; NaN gives 0.
uint64_t peak_history_entry(float peak_level);

// Appends the entry for `peak_level`, then drops the oldest entries beyond
// kPeakHistoryLimit.
void push_peak_history(std::vector<uint64_t>& history, float peak_level);

}  // namespace auralith
