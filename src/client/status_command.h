#pragma once

#include "cli/cli.h"
#include "core/result.h"

namespace auralith {

Status run_status(StatusArgs args);

}  // namespace auralith
