#pragma once
// The JSON answer of GET /peaks: the stretch covered, as positions, and the
// lowest and highest value of each bucket at full scale 1.0, e.g.
//   {"start":0,"end":96000,"min":[-0.5,-0.25],"max":[0.5,0.25]}
// Numbers are the shortest text that reads back to the same 32-bit float.
// The service adds what its ring knows of the stretch: the wall-clock times
// at its start and end ("start_time", "end_time", when the clock knows
// them) and the recorded gaps
// inside it ("gaps", as GET /gaps writes them), which also tells the page
// that windows can be read by position.

#include <optional>
#include <string>
#include <vector>

#include "core/stream_format.h"
#include "core/wall_time.h"
#include "readers/peaks.h"
#include "timeline/gap_record.h"

namespace auralith {

std::string write_peaks_json(const PeakSeries& peaks);

// What the ring knows of an overview's stretch besides its levels.
struct PeakTimeline {
  std::optional<UnixNanos> start_time;
  std::optional<UnixNanos> end_time;
  std::vector<Gap> gaps;
  StreamFormat format;  // for the gaps' lengths in seconds
};

std::string write_peaks_json(const PeakSeries& peaks, const PeakTimeline& timeline);

}  // namespace auralith
