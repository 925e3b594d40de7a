#pragma once
// A loopback port for a test server or a test of refused connections.

#include <cstdint>

namespace auralith::testing {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then
// closed); nothing listens on it until the test puts something there.
uint16_t free_port();

}  // namespace auralith::testing
