#pragma once
// The on-disk layout of a ring file: a small fixed header, padded to one page,
// followed by the ring's samples exactly as the ring stores them. The header
// says what the samples are (format, rate, channels, capacity), where the ring
// stood after its last completed push, and whether its audio was saved.
//
// The capture thread updates the counters by plain stores into the mapped
// header, without any system call, so a process killed at any instant leaves
// either the counters of the push before or of the push after:
//   - `in_flight_end` is stored before a push copies samples: the total the
//     ring will have once that push completes. A recovery that finds it above
//     the committed total knows which stored samples that push may have
//     overwritten and leaves them out.
//   - head, len and total_written go to the slot the commit sequence does not
//     point at; storing the incremented sequence (one aligned 64-bit store) is
//     the commit.
// All numbers are little-endian.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/stream_format.h"
#include "ring/ring_counters.h"

namespace auralith {

static_assert(std::endian::native == std::endian::little,
              "ring files are mapped as they are stored: little-endian hosts only");

inline constexpr std::array<uint8_t, 8> kRingFileMagic = {'A', 'U', 'R', 'A', 'R', 'I', 'N', 'G'};
inline constexpr uint32_t kRingFileLayoutVersion = 1;
// One page, so the samples that follow start page-aligned in the mapping.
inline constexpr uint64_t kRingFileHeaderSize = 4096;
inline constexpr size_t kRingFileLabelMax = 256;

// The sample format a ring file's code stands for (SampleTraits::ring_file_code).
std::optional<SampleFormat> ring_file_sample_format(uint32_t code);

// Byte offsets of the header's fields.
namespace ring_file_offset {
inline constexpr size_t kMagic = 0;          // 8 bytes
inline constexpr size_t kVersion = 8;        // u32
inline constexpr size_t kHeaderSize = 12;    // u32
inline constexpr size_t kSampleFormat = 16;  // u32, SampleTraits::ring_file_code
inline constexpr size_t kSampleRate = 20;    // u32
inline constexpr size_t kChannels = 24;      // u16
inline constexpr size_t kSampleBytes = 26;   // u16
inline constexpr size_t kCapacity = 32;      // u64, samples
inline constexpr size_t kSaved = 40;         // u64: 1 saved, 0 holds unsaved audio
inline constexpr size_t kLive = 48;          // RingFileLive
inline constexpr size_t kLabelLength = 128;  // u16
inline constexpr size_t kLabel = 130;        // up to kRingFileLabelMax bytes
}  // namespace ring_file_offset

// The part of the header the capture thread writes, as it lies in the file.
struct RingFileLive {
  uint64_t commit_seq;
  uint64_t in_flight_end;
  uint64_t slots[2][3];  // head, len, total_written
};
static_assert(sizeof(RingFileLive) == 64);
static_assert(ring_file_offset::kLive + sizeof(RingFileLive) <= ring_file_offset::kLabelLength);

// Writes through a RingFileLive inside a shared mapping. Every store is a
// single aligned 64-bit store; the signal fences keep the compiler from moving
// the sample copy across them (the hardware keeps a thread's stores in program
// order as far as any later reader of the page cache is concerned once that
// thread is stopped).
class RingFileCounterWriter {
 public:
  explicit RingFileCounterWriter(RingFileLive* live) : live_(live) {}

  // Before a push of `n` samples onto a ring whose total is `total`.
  void begin_push(uint64_t total, uint64_t n) {
    uint64_t end;
    if (__builtin_add_overflow(total, n, &end)) end = UINT64_MAX;
    store(live_->in_flight_end, end);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  // After the push's samples are in place.
  void commit(uint64_t head, uint64_t len, uint64_t total) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const uint64_t seq = std::atomic_ref<uint64_t>(live_->commit_seq).load(std::memory_order_relaxed);
    uint64_t* slot = live_->slots[(seq + 1) & 1];
    store(slot[0], head);
    store(slot[1], len);
    store(slot[2], total);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    store(live_->commit_seq, seq + 1);
  }

 private:
  static void store(uint64_t& field, uint64_t value) {
    std::atomic_ref<uint64_t>(field).store(value, std::memory_order_relaxed);
  }
  RingFileLive* live_;
};

// What a ring file's header says, checked against itself and the file's size.
struct RingFileHeader {
  StreamFormat format;  // a format a ring can hold
  uint64_t capacity = 0;
  bool saved = false;
  // The counters of the last completed push (peak_level is not kept: 0).
  RingCounters counters;
  // Samples of a push that had begun but not completed when the writer stopped.
  uint64_t in_flight = 0;
  std::string source_label;

  uint64_t file_size() const;  // header plus capacity samples
};

// Bytes per stored sample of a format a ring can hold; 0 for any other.
uint64_t ring_sample_bytes(SampleFormat format);

// What a new ring file starts with: format, capacity and the run's source.
struct RingFileIdentity {
  StreamFormat format;  // a format a ring can hold
  uint64_t capacity = 0;
  std::string source_label;  // cut to kRingFileLabelMax bytes
};

// The header of a new, empty ring (counters 0) with the given saved mark.
std::array<uint8_t, kRingFileHeaderSize> encode_ring_file_header(const RingFileIdentity& identity,
                                                                 bool saved);

// Reads and checks a header. `head_bytes` are the file's first bytes (at most
// one header's worth is looked at); `file_size` its size. The failure names
// what is wrong: not a ring file, an unknown layout, a truncated file, or
// counters that contradict the sizes.
Result<RingFileHeader> read_ring_file_header(std::span<const uint8_t> head_bytes,
                                             uint64_t file_size);

// True when the bytes start a ring file of this layout marked saved: such a
// file holds nothing that could be lost and may be replaced even if the rest
// of it is damaged (a run stopped while creating it leaves exactly that).
bool ring_file_marked_saved(std::span<const uint8_t> head_bytes);

// The stored samples a recovery can trust, oldest first: `count` samples from
// index `start`, wrapping at the capacity. A push that had begun copying when
// the writer stopped may have overwritten the oldest samples; those are left
// out. With no such push this is exactly what the final save would take.
struct RingExtent {
  uint64_t start = 0;
  uint64_t count = 0;
};
RingExtent recoverable_extent(const RingFileHeader& header);

}  // namespace auralith
