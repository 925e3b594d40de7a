#pragma once
// The ways GET /read can name a window, as query parameters. Four forms,
// exactly one per request:
//   counted back  end_back_samples, count_samples   (the original form)
//   by duration   seconds, end_back_seconds          (decimal seconds back from the newest sample)
//   by clock      from, to                           (wall-clock times; to defaults to the newest
//   sample) by position   start with count_samples or seconds (or neither: up to the newest sample)
// The form is told by its leading key (start, then from/to, then the
// seconds keys); any key of another form beside it is refused, so a request
// never means two things. The three new forms start and end on frame
// boundaries; the original form keeps its sample-exact behaviour and texts.
// The ring places each form (place_window, beside the forms themselves).

#include "api/read_request.h"
#include "core/result.h"
#include "core/slice_format.h"
#include "ring/window_placement.h"

namespace auralith {

// Every form a request can name; a request never names a stretch by
// positions (that form is GET /peaks's).
using ReadAddress = WindowAddress;

struct ReadQuery {
  ReadAddress address;
  SliceFormat format = SliceFormat::Wav;
  bool operator==(const ReadQuery&) const = default;
};

// The original form is judged exactly as parse_read_request does. The new
// forms: mixing ("{key} cannot be combined with {leading key}"), then each
// value in key order ("invalid {key}", "missing seconds", "missing from"),
// then "from is later than to", then the format.
Result<ReadQuery> parse_read_query(const QueryMap& q);

}  // namespace auralith
