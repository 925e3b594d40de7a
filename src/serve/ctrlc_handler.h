#pragma once
// Routes the interrupt signal (SIGINT) to a run's stop flag, and does nothing
// else with it. Once installed it stays for the rest of the process.

#include "core/result.h"
#include "core/stop_flag.h"

namespace auralith {

// Blocks SIGINT in the calling thread, so every thread started after this call
// inherits the block, and starts a thread of its own that waits for the signal
// and stores true into `stop`. The signal therefore never interrupts the main
// thread, the final save included. Call it before starting any other thread.
// Failures: "Ctrl-C error: {}" with "Signal could not be found from the
// system", "Ctrl-C signal handler already registered" (second call in one
// process) or "Unexpected system error".
Status install_ctrlc_handler(SharedStopFlag stop);

}  // namespace auralith
