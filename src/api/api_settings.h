#pragma once
// ApiSettings: what the API alone takes from a run's options, apart from the
// facts it shares with the dashboard. The access token is a secret: it goes
// to the API and nowhere else, so nothing that shows or logs the run's facts
// can let it out.

#include <cstdint>
#include <optional>
#include <string>

namespace auralith {

struct ApiSettings {
  // The secret every API request must carry ("Authorization: Bearer …");
  // none: requests are not asked for one (loopback only).
  std::optional<std::string> access_token = std::nullopt;
  // Cap on the API's response memory in flight; 0: the default (the ring's size).
  uint64_t response_memory_bytes = 0;
};

}  // namespace auralith
