/*
 * Reads the query into a bucket count and a stretch named by clock times or by positions. The
 * count is judged first; then the presence of from or to selects the clock branch, which returns
 * by itself, and otherwise the positions are read. The first fault ends the parse.
 */
#include "api/peaks_request.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/unsigned_decimal.h"
#include "core/wall_time.h"

namespace auralith {

Result<PeaksRequest> parse_peaks_request(const QueryMap& q) {
  PeaksRequest request;
  auto points = q.find("points");
  if (points == q.end()) return fail(AppError("missing points"));
  auto n = parse_unsigned_decimal(points->second);
  if (!n || *n == 0 || *n > kMaxPeakPoints) return fail(AppError("invalid points"));
  // The range check above comes before this cast, so a huge number is refused and not cut to 32
  // bits.
  request.points = static_cast<uint32_t>(*n);

  const bool has_from = q.contains("from");
  if (has_from || q.contains("to")) {
    // With start and to but no from, the answer is that start cannot be combined with to, ahead of
    // the missing from.
    const std::string_view leading = has_from ? "from" : "to";
    for (const char* key : {"start", "end"}) {
      if (q.contains(key))
        return fail(AppError(fmt::format("{} cannot be combined with {}", key, leading)));
    }
    if (!has_from) return fail(AppError("missing from"));
    auto time = [&](const char* key) -> Result<UnixNanos> {
      // Needs the key to be present, which both uses below make sure of.
      auto t = parse_time_point(q.at(key));
      if (!t) return fail(std::move(t).error().context(fmt::format("invalid {}", key)));
      return *t;
    };
    ClockSpan span;
    auto from = time("from");
    if (!from) return fail(std::move(from).error());
    span.from = *from;
    if (q.contains("to")) {
      auto to = time("to");
      if (!to) return fail(std::move(to).error());
      if (*to < span.from) return fail(AppError("from is later than to"));
      span.to = *to;
    }
    request.clock = span;
    return request;
  }
  for (auto [key, field] :
       {std::pair{"start", &PeakSpan::start}, std::pair{"end", &PeakSpan::end}}) {
    // An absent key leaves its field unset, and the order check below then does not apply. Equal
    // positions pass it.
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
