#pragma once
// WindowPlacement: where a window lies in the ring's absolute positions (the
// count of samples pushed before its first sample) and how many samples it
// holds. Requests name windows in several ways (counted back from the
// newest sample, by duration, by wall-clock time, by position); each is
// turned into a placement against the counters of the very lock hold that
// copies the window, so the answer is exactly what the placement says.

#include <cstdint>

namespace auralith {

struct WindowPlacement {
  uint64_t start = 0;
  uint64_t count = 0;
  // Counted back from the newest sample: if the writer laps the window
  // before it is copied, it is placed again from the new head. Otherwise the
  // positions themselves were asked for, and they are either copied or gone.
  bool follows_head = false;

  uint64_t end() const { return start + count; }
  bool operator==(const WindowPlacement&) const = default;
};

}  // namespace auralith
