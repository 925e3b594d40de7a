#pragma once
// The on-disk layout of a ring file: a small fixed header, padded to one page,
// followed by the ring's samples exactly as the ring stores them. The header
// says what the samples are (format, rate, channels, capacity), where the ring
// stood after its last completed push, and whether its audio was saved.
//
// The capture thread updates the counters by plain stores into the mapped
// header, without any system call, so a process killed at any instant leaves
// either the counters of the push before or of the push after:
//   - the in-flight word is stored before a push copies samples: how many
//     samples that push adds to the committed total. A recovery that finds
//     the push still pending knows which stored samples it may have
//     overwritten and leaves them out.
//   - head, len, total_written and their checksum go to the slot the commit
//     word does not point at; storing the next commit word (one aligned
//     64-bit store) is the commit.
//
// Every part of the header proves itself with a CRC-32C, so a damaged header
// is refused rather than read as a rotated, re-rated or re-signed ring: the
// fixed fields and the label carry one, each counter slot carries one over its
// counters and the sequence number it was committed under, and the commit
// word, the in-flight word and the saved mark each pack a 32-bit value with
// the checksum of that value. A word is checked whole, so a single store
// replaces it whole and a kill can never leave one half-written.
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
#include "timeline/ring_counters.h"

namespace auralith {

static_assert(std::endian::native == std::endian::little,
              "ring files are mapped as they are stored: little-endian hosts only");

inline constexpr std::array<uint8_t, 8> kRingFileMagic = {'A', 'U', 'R', 'A', 'R', 'I', 'N', 'G'};
// Version 1 had no checksums; its files are refused with a message naming
// both versions.
inline constexpr uint32_t kRingFileLayoutVersion = 2;
// One page, so the samples that follow start page-aligned in the mapping.
inline constexpr uint64_t kRingFileHeaderSize = 4096;
inline constexpr size_t kRingFileLabelMax = 256;
// The widest stream a ring file may describe: beyond any audio interface, so
// a larger value can only be damage.
inline constexpr uint32_t kRingFileMaxSampleRate = 1'536'000;
inline constexpr uint16_t kRingFileMaxChannels = 1024;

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
inline constexpr size_t kFixedCheck = 28;    // u32: CRC-32C of the fixed fields and the label
inline constexpr size_t kCapacity = 32;      // u64, samples
inline constexpr size_t kSaved = 40;         // checked word: 1 saved, 0 holds unsaved audio
inline constexpr size_t kLive = 48;          // RingFileLive
inline constexpr size_t kLabelLength = 128;  // u16
inline constexpr size_t kLabel = 130;        // kRingFileLabelMax bytes, zero past the length
}  // namespace ring_file_offset

// A "checked word": a 32-bit value in the low half and the CRC-32C of that
// value and a tag in the high half, so one aligned store writes both and a
// reader can tell a sound word from a damaged one.
uint64_t ring_file_checked_word(uint32_t value, uint32_t tag);
// The value of a word checked against `tag`; none when the check fails.
std::optional<uint32_t> ring_file_word_value(uint64_t word, uint32_t tag);

// The checksum a counter slot carries: over its counters and the sequence
// number of the commit that filled it.
uint64_t ring_file_slot_check(uint64_t head, uint64_t len, uint64_t total, uint32_t seq);

// Tags that keep one kind of checked word from passing for another.
inline constexpr uint32_t kCommitTag = 0x436f6d6d;  // "Comm"
inline constexpr uint32_t kSavedTag = 0x53617665;   // "Save"
// The in-flight word's tag is the sequence number of the commit it follows,
// so a push that has since been committed is told apart from a pending one.

// The part of the header the capture thread writes, as it lies in the file.
struct RingFileLive {
  uint64_t commit;       // checked word: sequence number of the last commit
  uint64_t in_flight;    // checked word, tagged with that sequence: samples pending
  uint64_t slots[2][4];  // head, len, total_written, ring_file_slot_check
};
static_assert(sizeof(RingFileLive) == 80);
static_assert(ring_file_offset::kLive + sizeof(RingFileLive) <= ring_file_offset::kLabelLength);

// Writes through a RingFileLive inside a shared mapping. Every store is a
// single aligned 64-bit store; the signal fences keep the compiler from moving
// the sample copy across them (the hardware keeps a thread's stores in program
// order as far as any later reader of the page cache is concerned once that
// thread is stopped).
class RingFileCounterWriter {
 public:
  // Continues from the sequence number in the header, which only this
  // writer (one per ring) stores.
  explicit RingFileCounterWriter(RingFileLive* live)
      : live_(live),
        seq_(static_cast<uint32_t>(
            std::atomic_ref<uint64_t>(live->commit).load(std::memory_order_relaxed))) {}

  // Before a push of `n` samples. 2^32 - 1 stands for that many or more:
  // a recovery then trusts none of the stored samples.
  void begin_push(uint64_t n) {
    const uint32_t pending = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    store(live_->in_flight, ring_file_checked_word(pending, seq_));
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  // After the push's samples are in place.
  void commit(uint64_t head, uint64_t len, uint64_t total) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const uint32_t next = seq_ + 1;
    uint64_t* slot = live_->slots[next & 1];
    store(slot[0], head);
    store(slot[1], len);
    store(slot[2], total);
    store(slot[3], ring_file_slot_check(head, len, total, next));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    store(live_->commit, ring_file_checked_word(next, kCommitTag));
    seq_ = next;
  }

 private:
  static void store(uint64_t& field, uint64_t value) {
    std::atomic_ref<uint64_t>(field).store(value, std::memory_order_relaxed);
  }
  RingFileLive* live_;
  uint32_t seq_;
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

// Stores the checksum of the fixed fields and the label of a whole header
// (encode_ring_file_header does; a test that alters a field on purpose does
// it again so the field's own check is reached).
void seal_ring_file_header(std::span<uint8_t> header);

// Bytes per stored sample of a format a ring can hold; 0 for any other.
uint64_t ring_sample_bytes(SampleFormat format);

// What a new ring file starts with: format, capacity and the run's source.
struct RingFileIdentity {
  StreamFormat format;  // a format a ring can hold
  uint64_t capacity = 0;
  std::string source_label;  // cut to kRingFileLabelMax bytes
};

// The header of a new, empty ring (counters 0, sequence 0) with the given
// saved mark.
std::array<uint8_t, kRingFileHeaderSize> encode_ring_file_header(const RingFileIdentity& identity,
                                                                 bool saved);

// Reads and checks a header. `head_bytes` are the file's first bytes (at most
// one header's worth is looked at); `file_size` its size. The failure names
// what is wrong: not a ring file, an unknown layout, a checksum that does not
// match, a value out of range, a truncated file, or counters that contradict
// the sizes.
Result<RingFileHeader> read_ring_file_header(std::span<const uint8_t> head_bytes,
                                             uint64_t file_size);

// True when the bytes start a ring file of this layout marked saved: such a
// file holds nothing that could be lost and may be replaced even if the rest
// of it is damaged (a run stopped while creating it leaves exactly that).
// The mark's own check must hold.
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
