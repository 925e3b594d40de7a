#pragma once
// HttpStats: what the API has answered since the service started, for
// GET /metrics: requests by route and status code, bytes written to clients
// by route, and the lengths of the windows /read handed out. Routes are a
// fixed set, so the label values stay few whatever clients ask for. Owned
// by the API thread, which alone serves requests: no lock.

#include <array>
#include <cstdint>
#include <map>
#include <string_view>

#include "api/histogram.h"

namespace auralith {

enum class ApiRoute { Page, Status, Read, Peaks, Gaps, Metrics, Marks, Clips, Stream, Other };

// The one list of routes, in the enum's order, each with its label: the path
// it answers (a collection's items, /marks/ID and /clips/ID, count with it),
// and "other" for every path that is none of them.
struct ApiRouteName {
  ApiRoute route;
  std::string_view label;
};
inline constexpr std::array<ApiRouteName, 10> kApiRoutes = {{
    {ApiRoute::Page, "/"},
    {ApiRoute::Status, "/status"},
    {ApiRoute::Read, "/read"},
    {ApiRoute::Peaks, "/peaks"},
    {ApiRoute::Gaps, "/gaps"},
    {ApiRoute::Metrics, "/metrics"},
    {ApiRoute::Marks, "/marks"},
    {ApiRoute::Clips, "/clips"},
    {ApiRoute::Stream, "/stream"},
    {ApiRoute::Other, "other"},
}};

inline constexpr std::string_view api_route_label(ApiRoute route) {
  return kApiRoutes[static_cast<size_t>(route)].label;
}

// The route that answers `path`; Other when none does.
inline constexpr ApiRoute api_route_of_path(std::string_view path) {
  for (const ApiRouteName& r : kApiRoutes) {
    if (r.route != ApiRoute::Other && r.label == path) return r.route;
  }
  return ApiRoute::Other;
}

class HttpStats {
 public:
  HttpStats();

  void count_request(ApiRoute route, unsigned status) { ++requests_[{route, status}]; }
  void count_bytes(ApiRoute route, uint64_t bytes) { bytes_[static_cast<size_t>(route)] += bytes; }
  void observe_window(double seconds) { windows_.observe(seconds); }

  const std::map<std::pair<ApiRoute, unsigned>, uint64_t>& requests() const { return requests_; }
  uint64_t bytes(ApiRoute route) const { return bytes_[static_cast<size_t>(route)]; }
  const Histogram& windows() const { return windows_; }

 private:
  std::map<std::pair<ApiRoute, unsigned>, uint64_t> requests_;
  std::array<uint64_t, kApiRoutes.size()> bytes_{};
  Histogram windows_;
};

}  // namespace auralith
