/*
 * Declares the call that runs the service from parsed arguments.
 */
#pragma once

#include "cli/cli.h"
#include "core/result.h"

namespace auralith {

Status serve(ServeArgs args);

}  // namespace auralith
