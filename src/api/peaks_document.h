#pragma once
// The JSON answer of GET /peaks: the stretch covered, as positions, and the
// lowest and highest value of each bucket at full scale 1.0, e.g.
//   {"start":0,"end":96000,"min":[-0.5,-0.25],"max":[0.5,0.25]}
// Numbers are the shortest text that reads back to the same 32-bit float.

#include <string>

#include "ring/peaks.h"

namespace auralith {

std::string write_peaks_json(const PeakSeries& peaks);

}  // namespace auralith
