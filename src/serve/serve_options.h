#pragma once
// The checks of the serve options that need no device, run before anything
// is opened or allocated.

#include "cli/cli.h"
#include "core/result.h"

namespace auralith {

// The first failed check, in this order: ring minutes, run seconds (when
// given), status interval, fallback rate, fallback channels, ring file sync
// interval, archive segment length. Only values of zero or below are
// refused: a ring length that is not a number fails later, at ring sizing.
Status check_serve_options(const ServeArgs& args);

}  // namespace auralith
