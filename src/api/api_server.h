#pragma once
// The "api-server" thread: binds the local HTTP API on the listen address and
// serves GET /status and GET /read from the shared ring until the stop flag
// is set. All connections are served asynchronously on that one thread, so a
// slow or idle client never holds up another.

#include <cstdint>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/stop_flag.h"
#include "ring/recorder.h"
#include "ring/sample_traits.h"

namespace auralith {

// Handle of the running API thread. join() waits for it; dropping a handle
// whose thread still runs detaches it (the failure paths of serve end the
// process without joining).
class ApiThread {
 public:
  ApiThread() = default;
  explicit ApiThread(std::thread thread) : thread_(std::move(thread)) {}
  ApiThread(ApiThread&&) noexcept = default;
  ApiThread& operator=(ApiThread&& other) noexcept;
  ApiThread(const ApiThread&) = delete;
  ApiThread& operator=(const ApiThread&) = delete;
  ~ApiThread();

  bool joinable() const { return thread_.joinable(); }
  void join();

 private:
  std::thread thread_;
};

// Binds on the calling thread ("failed to bind HTTP server: {}" when the
// host:port text cannot be resolved or bound), then starts the thread, which
// ends within about 250 ms of `stop` being set. A server failure while
// serving is written to stderr as "api server error on {listen}: {}" and ends
// the thread; the rest of the service carries on.
template <RingSampleType S>
Result<ApiThread> spawn_api_thread(const std::string& listen, SharedRecorderPtr<S> ring,
                                   SharedStopFlag stop, std::string source_label,
                                   uint32_t sample_rate, uint16_t channels, uint64_t ring_bytes);

extern template Result<ApiThread> spawn_api_thread<float>(const std::string&,
                                                          SharedRecorderPtr<float>, SharedStopFlag,
                                                          std::string, uint32_t, uint16_t,
                                                          uint64_t);
extern template Result<ApiThread> spawn_api_thread<int16_t>(const std::string&,
                                                            SharedRecorderPtr<int16_t>,
                                                            SharedStopFlag, std::string, uint32_t,
                                                            uint16_t, uint64_t);
extern template Result<ApiThread> spawn_api_thread<uint16_t>(const std::string&,
                                                             SharedRecorderPtr<uint16_t>,
                                                             SharedStopFlag, std::string, uint32_t,
                                                             uint16_t, uint64_t);

}  // namespace auralith
