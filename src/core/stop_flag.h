#pragma once
// The run's stop flag: set once by whoever ends the run (stop key, deadline,
// interrupt, stream error), never cleared. Shared by reference count.

#include <atomic>
#include <memory>

namespace auralith {

using StopFlag = std::atomic<bool>;
using SharedStopFlag = std::shared_ptr<StopFlag>;

inline SharedStopFlag make_stop_flag() { return std::make_shared<StopFlag>(false); }

}  // namespace auralith
