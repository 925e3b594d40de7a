// Feeds arbitrary bytes to the ring file header reader, both as a whole
// (short) file and as the first bytes of a file whose size matches what the
// header describes, so the checks of the counters are reached as well. A
// header it accepts must describe a ring that a recovery can read safely.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "ring/ring_file_layout.h"

namespace {

void check_accepted(const auralith::RingFileHeader& h, uint64_t file_size) {
  using namespace auralith;
  const RingCounters& c = h.counters;
  if (h.capacity == 0 || h.format.channels == 0 || h.format.sample_rate == 0) std::abort();
  if (h.file_size() != file_size) std::abort();
  if (c.capacity != h.capacity || c.head >= c.capacity || c.len > c.capacity) std::abort();
  const RingExtent e = recoverable_extent(h);
  if (e.start >= h.capacity || e.count > c.len) std::abort();
  if (h.source_label.size() > kRingFileLabelMax) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace auralith;
  if (auto h = read_ring_file_header({data, size}, size)) check_accepted(*h, size);

  std::array<uint8_t, kRingFileHeaderSize> padded{};
  std::memcpy(padded.data(), data, std::min(size, padded.size()));
  uint64_t capacity;
  std::memcpy(&capacity, padded.data() + ring_file_offset::kCapacity, sizeof capacity);
  const uint64_t sample_bytes = padded[ring_file_offset::kSampleBytes];
  // The size the header asks for, give or take a byte, chosen by the input.
  uint64_t file_size = kRingFileHeaderSize + capacity * sample_bytes;
  file_size += static_cast<uint64_t>(size % 3) - 1;
  if (auto h = read_ring_file_header(padded, file_size)) check_accepted(*h, file_size);
  return 0;
}
