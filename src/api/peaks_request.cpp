#include "api/peaks_request.h"

#include "core/unsigned_decimal.h"

namespace auralith {

Result<PeaksRequest> parse_peaks_request(const QueryMap& q) {
  PeaksRequest request;
  auto points = q.find("points");
  if (points == q.end()) return fail(AppError("missing points"));
  auto n = parse_unsigned_decimal(points->second);
  if (!n || *n == 0 || *n > kMaxPeakPoints) return fail(AppError("invalid points"));
  request.points = static_cast<uint32_t>(*n);
  for (auto [key, field] : {std::pair{"start", &PeakSpan::start}, std::pair{"end", &PeakSpan::end}}) {
    auto it = q.find(key);
    if (it == q.end()) continue;
    auto value = parse_unsigned_decimal(it->second);
    if (!value) return fail(AppError(std::string("invalid ") + key));
    request.span.*field = *value;
  }
  if (request.span.start && request.span.end && *request.span.start > *request.span.end) {
    return fail(AppError("start is later than end"));
  }
  return request;
}

}  // namespace auralith
