#pragma once
// The checks of the serve options that need no device, run before anything
// is opened or allocated.

#include "cli/cli.h"
#include "core/result.h"

namespace auralith {

// The first failed check, in this order: ring minutes, run seconds (when
// given), status interval, fallback rate, fallback channels, ring file sync
// interval, the trigger level (above 0 dBFS or not a number), the archive
// segment length, then the webhook URLs (http:// or https:// only) and the
// MQTT broker's address, topic, interval and password file (which must be
// readable). Only values of zero or below are refused: a ring length that is
// not a number fails later, at ring sizing.
Status check_serve_options(const ServeArgs& args);

}  // namespace auralith
