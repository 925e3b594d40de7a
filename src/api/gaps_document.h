#pragma once
// The record of gaps as the API writes it: a JSON array for GET /gaps, and
// the compact list of the Auralith-Gaps header of a /read answer.

#include <cstdint>
#include <string>
#include <vector>

#include "core/stream_format.h"
#include "timeline/gap_record.h"

namespace auralith {

// [{"position":P,"samples":N,"seconds":S,"cause":"overrun","time":"...Z"}, ...]
// oldest first; "[]" when there are none. Seconds count whole frames.
std::string write_gaps_json(const std::vector<Gap>& gaps, const StreamFormat& format);

// "P:N" per gap (first position, samples filled), joined by ","; empty when
// there are none.
std::string gaps_header_value(const std::vector<Gap>& gaps);

}  // namespace auralith
