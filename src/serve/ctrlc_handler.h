#pragma once
// Routes the signals that ask a run to end (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// and SIGXCPU, a CPU time limit's warning) to a run's stop flag, and does
// nothing else with them: whoever stops serve, by Ctrl-C, `kill`, a service
// manager, a closed terminal or a resource limit, gets the same ordered
// shutdown and the saved ring. SIGUSR2 and SIGALRM, whose default would end
// the run without a save, are ignored. SIGUSR1 asks for a clip: the signal
// thread runs the action set_clip_signal_action gave (nothing without one).
// Once installed it stays for the rest of the process.

#include <functional>

#include "core/result.h"
#include "core/stop_flag.h"

namespace auralith {

// Blocks the stop signals in the calling thread, so every thread started
// after this call inherits the block, and starts a thread of its own that
// waits for them and stores true into `stop`. A signal therefore never
// interrupts the main thread, the final save included, and one that comes
// again during the save only sets the flag once more. Call it before
// starting any other thread.
//
// A SIGHUP that the process inherited as ignored (started under nohup) stays
// ignored: whoever started it asked for it to outlive its terminal.
//
// Failures: "Ctrl-C error: {}" with "Signal could not be found from the
// system", "Ctrl-C signal handler already registered" (second call in one
// process) or "Unexpected system error".
Status install_ctrlc_handler(SharedStopFlag stop);

// The last stop signal received (SIGTERM, ...), 0 when none: what the run's
// stop line names.
int last_stop_signal();

// What SIGUSR1 does from now on, run on the signal thread; none: nothing.
// Clear it before whatever it uses goes.
void set_clip_signal_action(std::function<void()> action);

}  // namespace auralith
