#include "timeline/gap_record.h"

#include <algorithm>

namespace auralith {

std::string_view gap_cause_label(GapCause cause) {
  switch (cause) {
    case GapCause::Overrun:
      return "overrun";
    case GapCause::Suspend:
      return "suspend";
    case GapCause::DeviceLost:
      break;
  }
  return "device_lost";
}

void GapRecord::add(const Gap& gap) {
  if (gap.samples == 0) return;
  GapTotals& t = totals_[static_cast<size_t>(gap.cause)];
  t.samples += gap.samples;
  // Silence for one loss arrives in several blocks: they make one gap.
  if (!held_.empty() && held_.back().end() == gap.position && held_.back().cause == gap.cause) {
    held_.back().samples += gap.samples;
    return;
  }
  ++t.gaps;
  if (held_.size() == kMaxHeld) held_.pop_front();
  held_.push_back(gap);
}

void GapRecord::forget_before(uint64_t oldest) {
  while (!held_.empty() && held_.front().end() <= oldest) held_.pop_front();
}

std::vector<Gap> GapRecord::overlapping(uint64_t start, uint64_t end) const {
  std::vector<Gap> out;
  if (start >= end) return out;
  // Gaps are added in position order and never overlap one another.
  auto it = std::partition_point(held_.begin(), held_.end(),
                                 [&](const Gap& g) { return g.end() <= start; });
  for (; it != held_.end() && it->position < end; ++it) out.push_back(*it);
  return out;
}

}  // namespace auralith
