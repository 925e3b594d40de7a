#pragma once
// The "api-server" thread: binds the local HTTP API on the listen address and
// serves GET /status and GET /read from the shared ring until the stop flag
// is set. All connections are served asynchronously on that one thread, so a
// slow or idle client never holds up another.

#include <cstdint>
#include <string>

#include "api/api_settings.h"
#include "api/handler.h"
#include "codec/sample_traits.h"
#include "core/result.h"
#include "core/run_facts.h"
#include "core/stop_flag.h"
#include "core/worker.h"
#include "ring/recorder.h"

namespace auralith {

// The running API thread. Asking it to stop (stop(), or dropping it) sets
// the stop flag it watches; join() waits for it to see the flag set by
// someone else.
using ApiThread = Worker;

// Binds on the calling thread to `facts.listen` ("failed to bind HTTP server:
// {}" when the host:port text cannot be resolved or bound), then starts the
// thread, which sleeps until there is a connection to serve and ends as soon
// as `stop` is set, by anyone, a signal handler included (once the request
// it may be handling is answered). A server failure while serving is written
// to stderr as "api server error on {listen}: {}" and ends the thread; the
// rest of the service carries on. `log` takes the lines the
// API writes for the service's log (a live stream that ended by itself).
// The marks requests add are published on `events`, when given. `settings`
// carry the access token and the response budget.
template <RingSampleType S>
Result<ApiThread> spawn_api_thread(SharedRecorderPtr<S> ring, SharedStopFlag stop, RunFacts facts,
                                   ApiSettings settings = {}, ApiLog log = nullptr,
                                   SharedEventHub events = nullptr,
                                   std::shared_ptr<ClipKeeper> clips = nullptr);

#define AURALITH_DECLARE_API_THREAD_(S)                                                    \
  extern template Result<ApiThread> spawn_api_thread<S>(                                   \
      SharedRecorderPtr<S>, SharedStopFlag, RunFacts, ApiSettings, ApiLog, SharedEventHub, \
      std::shared_ptr<ClipKeeper>);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_API_THREAD_)
#undef AURALITH_DECLARE_API_THREAD_

}  // namespace auralith
