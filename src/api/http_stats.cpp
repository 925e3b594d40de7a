#include "api/http_stats.h"

namespace auralith {

std::string_view api_route_label(ApiRoute route) {
  switch (route) {
    case ApiRoute::Page: return "/";
    case ApiRoute::Status: return "/status";
    case ApiRoute::Read: return "/read";
    case ApiRoute::Peaks: return "/peaks";
    case ApiRoute::Gaps: return "/gaps";
    case ApiRoute::Metrics: return "/metrics";
    case ApiRoute::Other: break;
  }
  return "other";
}

// Window lengths in seconds, from a blip to the whole default ring.
HttpStats::HttpStats() : windows_({0.1, 0.5, 1, 5, 10, 30, 60, 300, 900, 3600}) {}

}  // namespace auralith
