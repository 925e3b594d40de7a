#pragma once
// `auralith recover`: saves the audio a ring file holds after its service
// stopped without saving it (a crash, a kill, a power cut), and prints the
// line the service's own final save would have printed.

#include "cli/cli.h"
#include "core/result.h"

namespace auralith {

Status run_recover(RecoverArgs args);

}  // namespace auralith
