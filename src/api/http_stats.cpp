#include "api/http_stats.h"

namespace auralith {

static_assert(
    [] {
      for (size_t i = 0; i < kApiRoutes.size(); ++i) {
        if (static_cast<size_t>(kApiRoutes[i].route) != i) return false;
      }
      return true;
    }(),
    "kApiRoutes lists the routes in the enum's order");

// Window lengths in seconds, from a blip to the whole default ring.
HttpStats::HttpStats() : windows_({0.1, 0.5, 1, 5, 10, 30, 60, 300, 900, 3600}) {}

}  // namespace auralith
