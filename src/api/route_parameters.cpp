/*
 * Judges a request against a table of routes and the parameter names each one takes.
 * refuse_parameters finds the route by method and path, refuses a body, then collects the query
 * names the route does not know. A request that matches no row is let through unjudged. The values
 * of the parameters are not looked at.
 */
#include "api/route_parameters.h"

#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/unsigned_decimal.h"

namespace auralith {

namespace {

// A path of the table: a collection, or one of its items ("/marks/ID").
struct RouteParameters {
  std::string_view method;
  std::string_view path;
  bool item;  // path + "/" + a decimal id
  // The span only points at its names, so they must outlive the table, as the constant arrays
  // below do.
  std::span<const std::string_view> names;
};

// What each route's parser reads (mark_request, clip_query, stream_request,
// peaks_request): a name a parser learns is added here with it.
constexpr std::string_view kMarkNames[] = {"label", "seconds_ago", "start", "at"};
constexpr std::string_view kClipNames[] = {
    "label", "seconds_before", "seconds_after", "mark", "from", "to", "start", "count_samples"};
constexpr std::string_view kStreamNames[] = {"start", "seconds_ago", "from", "format", "bitrate"};
constexpr std::string_view kPeaksNames[] = {"points", "start", "end", "from", "to"};

// The listings and the items take none: a name there is a mistake too.
constexpr RouteParameters kRouteParameters[] = {
    {"POST", "/marks", false, kMarkNames}, {"GET", "/marks", false, {}},
    {"DELETE", "/marks", true, {}},        {"POST", "/clips", false, kClipNames},
    {"GET", "/clips", false, {}},          {"GET", "/clips", true, {}},
    {"DELETE", "/clips", true, {}},        {"GET", "/stream", false, kStreamNames},
    {"GET", "/peaks", false, kPeaksNames}, {"GET", "/gaps", false, {}},
};

bool names_route(const RouteParameters& r, std::string_view path) {
  if (!path.starts_with(r.path)) return false;
  const std::string_view rest = path.substr(r.path.size());
  // A collection needs the path to end here, so "/marksman" does not match "/marks". For an item
  // such as "/marks/12" the rest is "/12", and "12" must read as an unsigned decimal.
  if (!r.item) return rest.empty();
  return rest.starts_with('/') && parse_unsigned_decimal(rest.substr(1)).ok();
}

}  // namespace

std::optional<std::string> refuse_parameters(std::string_view method, std::string_view path,
                                             const QueryMap& query, uint64_t body_bytes) {
  const RouteParameters* route = nullptr;
  for (const RouteParameters& r : kRouteParameters) {
    // At most one row can match, since no two share method, path and kind, so running on past a
    // match changes nothing.
    if (r.method == method && names_route(r, path)) route = &r;
  }
  if (route == nullptr) return std::nullopt;
  const std::string asked =
      fmt::format("{} {}{}", route->method, route->path, route->item ? "/ID" : "");
  // Tested ahead of the names, so a request with both a body and an unknown name hears about the
  // body.
  if (body_bytes > 0) {
    return fmt::format(
        "{} takes its parameters in the query of the URL ({}?name=value&…), not in a request "
        "body; send it without a body",
        asked, route->path);
  }
  // These views point at the keys of `query`, which outlives them. The map is ordered, so the
  // names are listed in sorted order whatever order they were sent in.
  std::vector<std::string_view> unknown;
  for (const auto& [name, value] : query) {
    bool known = false;
    for (std::string_view n : route->names) known = known || n == name;
    if (!known) unknown.push_back(name);
  }
  if (unknown.empty()) return std::nullopt;
  std::string named;
  for (std::string_view name : unknown) {
    if (!named.empty()) named += ", ";
    // A query such as "=5" can give an empty key, which would otherwise leave a gap in the
    // message.
    named += name.empty() ? std::string_view("(an empty name)") : name;
  }
  std::string takes;
  for (std::string_view n : route->names) {
    if (!takes.empty()) takes += ", ";
    takes += n;
  }
  // For GET /gaps?x=1 this gives "unknown parameter: x (GET /gaps takes none)".
  return fmt::format("unknown parameter{}: {} ({} takes {})", unknown.size() > 1 ? "s" : "", named,
                     asked, takes.empty() ? std::string("none") : takes);
}

}  // namespace auralith
