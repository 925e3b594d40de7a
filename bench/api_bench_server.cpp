// Serves the local API over a full 60-minute f32 stereo ring for bench/api.sh:
// fills the ring, binds the listen address given as the only argument, prints
// "ready" on stdout and serves until its standard input reaches end of file.

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "api/api_server.h"

int main(int argc, char** argv) {
  using namespace auralith;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT\n", argv[0]);
    return 2;
  }
  constexpr uint32_t kRate = 48000;
  constexpr uint16_t kChannels = 2;
  constexpr uint64_t kCapacity = uint64_t{kRate} * kChannels * 3600;

  auto ring = make_shared_recorder<float>(kCapacity);
  {
    std::vector<float> block(kRate * kChannels);
    uint64_t n = 0;
    auto guard = ring->lock();
    for (uint64_t done = 0; done < kCapacity; done += block.size()) {
      for (auto& s : block) s = 0.5f * std::sin(static_cast<float>(n++ % 4800) * 0.0013f);
      guard->push_slice(block);
    }
  }
  auto stop = make_stop_flag();
  auto thread = spawn_api_thread<float>(ring, stop,
                                        RunFacts{.source_label = "bench",
                                                 .source_detail = "",
                                                 .format = {kRate, kChannels, SampleFormat::F32},
                                                 .format_label = "f32",
                                                 .ring_bytes = kCapacity * sizeof(float),
                                                 .output = "",
                                                 .listen = argv[1]});
  if (!thread) {
    std::fprintf(stderr, "%s\n", thread.error().message().c_str());
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop->store(true);
  thread->join();
  return 0;
}
