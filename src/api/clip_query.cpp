/*
 * Turns the query of a clip request into a ClipRequest. The label is checked first; then the keys
 * present sort the query into three forms, of which at most one may appear. The form found has its
 * values parsed and stored as the request's span. The first fault ends the parse with an error
 * naming it, and no ring or clip state is consulted.
 */
#include "api/clip_query.h"

#include <fmt/format.h>

#include "core/decimal_seconds.h"
#include "core/unsigned_decimal.h"
#include "core/wall_time.h"
#include "timeline/mark_store.h"

namespace auralith {

Result<ClipRequest> parse_clip_query(const QueryMap& q) {
  ClipRequest request;
  if (auto label = q.find("label"); label != q.end()) {
    if (auto bad = check_mark_label(label->second)) return fail(AppError(*bad));
    request.label = label->second;
  }
  auto has = [&](const char* key) { return q.count(key) > 0; };
  // One key is enough to claim a form, so `from` with `start` is refused as a mixture before
  // either is found incomplete. `mark` alone claims this form too.
  const bool around = has("seconds_before") || has("seconds_after") || has("mark");
  const bool between = has("from") || has("to");
  const bool positions = has("start") || has("count_samples");
  if (int{around} + int{between} + int{positions} > 1) {
    return fail(AppError(
        "only one of seconds_before/seconds_after (with mark), from/to and start/count_samples "
        "may be given"));
  }
  auto invalid = [](std::string_view key, std::string why) {
    return fail(AppError(fmt::format("invalid {}: {}", key, why)));
  };
  // A missing key gives the default duration rather than an error, which lets either side of the
  // window be left out.
  auto seconds = [&](const char* key) -> Result<DecimalSeconds> {
    auto v = q.find(key);
    if (v == q.end()) return DecimalSeconds{};
    auto parsed = parse_decimal_seconds(v->second);
    if (!parsed) return invalid(key, parsed.error().message());
    return *parsed;
  };
  // The key must be present, since at() throws otherwise; callers test has() first.
  auto number = [&](const char* key, const char* what) -> Result<uint64_t> {
    auto parsed = parse_unsigned_decimal(q.at(key));
    if (!parsed) return invalid(key, fmt::format("not an unsigned decimal {}", what));
    return *parsed;
  };
  if (between) {
    if (!has("from") || !has("to")) return fail(AppError("from and to must be given together"));
    auto from = parse_time_point(q.at("from"));
    if (!from) return invalid("from", from.error().message());
    auto to = parse_time_point(q.at("to"));
    if (!to) return invalid("to", to.error().message());
    request.span = ClipBetween{*from, *to};
    return request;
  }
  if (positions) {
    if (!has("start") || !has("count_samples")) {
      return fail(AppError("start and count_samples must be given together"));
    }
    auto start = number("start", "sample position");
    if (!start) return fail(std::move(start).error());
    auto count = number("count_samples", "sample count");
    if (!count) return fail(std::move(count).error());
    request.span = ClipPositions{*start, *count};
    return request;
  }
  // Reached with no window key at all, for instance when only a label was sent.
  if (!around) {
    return fail(
        AppError("name the clip with seconds_before and seconds_after, from and to, or start and "
                 "count_samples"));
  }
  ClipAround a;
  auto before = seconds("seconds_before");
  if (!before) return fail(std::move(before).error());
  auto after = seconds("seconds_after");
  if (!after) return fail(std::move(after).error());
  a.before = *before;
  a.after = *after;
  if (has("mark")) {
    auto mark = number("mark", "mark id");
    if (!mark) return fail(std::move(mark).error());
    a.mark = *mark;
  }
  request.span = a;
  return request;
}

}  // namespace auralith
