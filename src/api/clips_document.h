#pragma once
// The JSON of clips as the API answers: one clip (POST /clips answers it
// with 202), and the array GET /clips answers, newest first. Labels and paths
// are escaped as marks' labels are (json_string).

#include <span>
#include <string>

#include "clips/clip_request.h"

namespace auralith {

// {"id":N,"state":"pending"|"saved"|"failed","start":P,"samples":N,"path":"…",
//  "label":"…","cause":"api","start_time":"RFC 3339" or null,"cut_short":false}
// and, for a failed clip only, "reason":"…" last.
std::string write_clip_json(const ClipInfo& clip);

std::string write_clips_json(std::span<const ClipInfo> clips);

}  // namespace auralith
