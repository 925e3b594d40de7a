/*
 * Declares the device listing command, which reports its outcome as a Status.
 */
#pragma once

#include "cli/cli.h"
#include "core/result.h"

namespace auralith {

Status run_list_devices();

}  // namespace auralith
