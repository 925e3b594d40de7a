#pragma once
// The query of POST /clips: `label` and one form of window,
//   seconds_before and seconds_after  around the newest sample, or around
//                                     the mark `mark` (either may be left
//                                     out: 0)
//   from and to                       wall-clock times (RFC 3339 or Unix
//                                     seconds); `to` may lie in the future
//   start and count_samples           a position and a sample count
// Mixtures and half forms are refused here, before the ring is asked.

#include "api/read_request.h"
#include "clips/clip_request.h"
#include "core/result.h"

namespace auralith {

// Fails with "only one of …", "… needs …", "invalid {key}: …", "name the
// clip with …", or the label's fault (check_mark_label).
Result<ClipRequest> parse_clip_query(const QueryMap& q);

}  // namespace auralith
