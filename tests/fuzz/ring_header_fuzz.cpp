// Two ways into the ring file header reader.
//
// Arbitrary bytes, both as a whole (short) file and as the first bytes of a
// file whose size matches what the header describes: a header it accepts
// must describe a ring that a recovery can read safely.
//
// A sound header with damage laid on it: the input picks a format, a
// capacity and a history of pushes (the last perhaps left pending), then
// XORs bytes anywhere in the header. The damaged header must be refused or
// say exactly what the sound one says about the audio: format, capacity,
// label, and which stored samples in which order. Anything else would hand
// out a rotated, re-rated or re-signed ring as the real one.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "ring/ring_file_layout.h"

namespace {

using namespace auralith;

void check_accepted(const RingFileHeader& h, uint64_t file_size) {
  const RingCounters& c = h.counters;
  if (h.capacity == 0 || h.format.channels == 0 || h.format.sample_rate == 0) std::abort();
  if (h.format.channels > kRingFileMaxChannels || h.format.sample_rate > kRingFileMaxSampleRate) {
    std::abort();
  }
  if (h.file_size() != file_size) std::abort();
  if (c.capacity != h.capacity || c.head >= c.capacity || c.len > c.capacity) std::abort();
  const RingExtent e = recoverable_extent(h);
  if (e.start >= h.capacity || e.count > c.len) std::abort();
  if (h.source_label.size() > kRingFileLabelMax) std::abort();
}

void arbitrary_bytes(const uint8_t* data, size_t size) {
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
}

// Reads the input front to back; zeros once it runs out.
struct Input {
  const uint8_t* data;
  size_t size;
  template <class T>
  T take() {
    T value{};
    const size_t n = std::min(sizeof value, size);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
  }
};

void damaged_sound_header(Input in) {
  constexpr SampleFormat kFormats[] = {SampleFormat::I16, SampleFormat::U16, SampleFormat::F32};
  const SampleFormat format = kFormats[in.take<uint8_t>() % 3];
  const uint16_t channels = static_cast<uint16_t>(1 + in.take<uint8_t>() % 8);
  const uint32_t rate = 8000 + in.take<uint16_t>() * 7u;
  const uint64_t capacity = channels * (1 + uint64_t{in.take<uint16_t>()});
  RingFileIdentity id{{rate, channels, format}, capacity, "mic:fuzz"};
  auto bytes = encode_ring_file_header(id, in.take<uint8_t>() & 1);

  // A history of pushes, as the recorder's counters would run.
  RingFileLive* live = reinterpret_cast<RingFileLive*>(bytes.data() + ring_file_offset::kLive);
  uint64_t head = 0, len = 0, total = 0;
  const int pushes = in.take<uint8_t>() % 6;
  for (int i = 0; i < pushes; ++i) {
    const uint64_t n = 1 + in.take<uint16_t>() % (2 * capacity);
    RingFileCounterWriter(live).begin_push(n);
    if (n >= capacity) {
      head = 0;
      len = capacity;
    } else {
      head = (head + n) % capacity;
      len = std::min(len + n, capacity);
    }
    total += n;
    RingFileCounterWriter(live).commit(head, len, total);
  }
  if (in.take<uint8_t>() & 1) RingFileCounterWriter(live).begin_push(1 + in.take<uint16_t>());

  const uint64_t file_size = kRingFileHeaderSize + capacity * ring_sample_bytes(format);
  const Result<RingFileHeader> sound = read_ring_file_header(bytes, file_size);
  if (!sound) std::abort();  // the writer's own header must read back
  const RingExtent want = recoverable_extent(*sound);

  const int edits = 1 + in.take<uint8_t>() % 4;
  for (int i = 0; i < edits; ++i) {
    const uint16_t at = in.take<uint16_t>() % kRingFileHeaderSize;
    const uint8_t flip = in.take<uint8_t>();
    bytes[at] ^= flip == 0 ? 1 : flip;
  }
  const Result<RingFileHeader> got = read_ring_file_header(bytes, file_size);
  if (!got) return;
  check_accepted(*got, file_size);
  const RingExtent extent = recoverable_extent(*got);
  if (got->format != sound->format || got->capacity != sound->capacity ||
      got->source_label != sound->source_label || extent.start != want.start ||
      extent.count != want.count) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    arbitrary_bytes(data + 1, size - 1);
  } else {
    damaged_sound_header({data + 1, size - 1});
  }
  return 0;
}
