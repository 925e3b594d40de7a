#pragma once
// `auralith tail`: a live stream from the service, written as it arrives to
// standard output or a file, so other programs can share the microphone
// (`auralith tail --format raw | recogniser`). The stream does not end by
// itself: the command ends cleanly (success) when its reader closes the pipe
// or when it is interrupted or terminated, and fails when the service ends
// the stream (it stopped, or the command fell a whole ring behind).

#include "cli/cli.h"
#include "core/result.h"

namespace auralith {

Status run_tail(TailArgs args);

}  // namespace auralith
