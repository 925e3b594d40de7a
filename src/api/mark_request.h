#pragma once
// The query of POST /marks: `label` and at most one of `seconds_ago`
// (decimal seconds), `start` (a sample position) and `at` (RFC 3339 or Unix
// seconds); none marks the newest sample.

#include <string>

#include "api/read_request.h"
#include "core/result.h"
#include "ring/ring_marks.h"

namespace auralith {

struct MarkRequest {
  MarkPoint point;
  std::string label;
  bool operator==(const MarkRequest&) const = default;
};

// Fails with "only one of seconds_ago, start and at may be given",
// "invalid {key}: …", or the label's fault (check_mark_label).
Result<MarkRequest> parse_mark_request(const QueryMap& q);

}  // namespace auralith
