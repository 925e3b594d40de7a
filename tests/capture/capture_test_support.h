#pragma once
// Helpers shared by the capture tests: waiting on a condition with a generous
// deadline, and reading a ring back oldest first.

#include <chrono>
#include <thread>
#include <vector>

#include "ring/recorder.h"

namespace auralith::test {

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

template <RingSampleType S>
uint64_t total_written(const SharedRecorderPtr<S>& r) {
  return r->lock()->total_written();
}

// The ring's samples, oldest first.
template <RingSampleType S>
std::vector<S> ring_contents(const SharedRecorderPtr<S>& r) {
  auto g = r->lock();
  const uint64_t cap = g->capacity(), len = g->len();
  std::vector<S> out;
  out.reserve(len);
  uint64_t start = (g->head() + cap - len) % cap;
  for (uint64_t i = 0; i < len; ++i) out.push_back(g->samples()[(start + i) % cap]);
  return out;
}

}  // namespace auralith::test
