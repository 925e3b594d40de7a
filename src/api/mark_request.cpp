/*
 * Turns the query of a mark request into a label and one point to mark, or into the first fault
 * met. The label is judged first, then whether the ways of naming the point conflict, and last the
 * one value given.
 */
#include "api/mark_request.h"

#include <fmt/format.h>

#include "core/decimal_seconds.h"
#include "core/unsigned_decimal.h"
#include "core/wall_time.h"

namespace auralith {

Result<MarkRequest> parse_mark_request(const QueryMap& q) {
  // MarkNewest stays the point when none of the three keys is present.
  MarkRequest request{MarkNewest{}, {}};
  if (auto label = q.find("label"); label != q.end()) {
    if (auto bad = check_mark_label(label->second)) return fail(AppError(*bad));
    request.label = label->second;
  }
  // Counted before any value is parsed, so start=x with at=y fails as a conflict and not as an
  // invalid start.
  int forms = 0;
  for (const char* key : {"seconds_ago", "start", "at"}) forms += q.count(key) ? 1 : 0;
  if (forms > 1) return fail(AppError("only one of seconds_ago, start and at may be given"));
  auto invalid = [](std::string_view key, std::string why) {
    return fail(AppError(fmt::format("invalid {}: {}", key, why)));
  };
  if (auto v = q.find("seconds_ago"); v != q.end()) {
    auto seconds = parse_decimal_seconds(v->second);
    if (!seconds) return invalid("seconds_ago", seconds.error().message());
    request.point = MarkSecondsAgo{*seconds};
  } else if (auto v = q.find("start"); v != q.end()) {
    auto position = parse_unsigned_decimal(v->second);
    if (!position) return invalid("start", "not an unsigned decimal sample position");
    request.point = MarkAtPosition{*position};
  } else if (auto v = q.find("at"); v != q.end()) {
    auto time = parse_time_point(v->second);
    if (!time) return invalid("at", time.error().message());
    request.point = MarkAtTime{*time};
  }
  return request;
}

}  // namespace auralith
