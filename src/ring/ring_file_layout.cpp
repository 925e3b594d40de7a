/*
 * Encodes the header of a ring file, checks it on the way back in, and works out which stored
 * samples survive. The header has parts with separate checks: fields written once share a
 * checksum, while the saved mark, the commit word, the counters and the pending push each carry
 * their own, so they can change without resealing the rest. Reading goes from the signature
 * through the fixed fields to the counters, and stops at the first contradiction. The extent
 * calculation relies on the ranges established there, and does no checking itself.
 */
#include "ring/ring_file_layout.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "codec/sample_traits.h"
#include "core/crc32c.h"

namespace auralith {

namespace {

namespace off = ring_file_offset;

// Copies instead of casting, so the offset needs no alignment. Values are in the machine's byte
// order, and the caller must know that the field lies within the bytes.
template <class T>
T load(std::span<const uint8_t> bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Callers name T explicitly, because it sets how many bytes of the header are written.
template <class T>
void put(std::span<uint8_t> bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

bool has_magic(std::span<const uint8_t> bytes) {
  return bytes.size() >= kRingFileMagic.size() &&
         std::equal(kRingFileMagic.begin(), kRingFileMagic.end(), bytes.begin());
}

// For values that pass their checks but disagree with each other or with the file size; damaged()
// is for a check that fails.
AppError contradiction(std::string what) {
  return AppError("ring file counters contradict its sizes: " + std::move(what));
}

AppError damaged(std::string what) {
  return AppError("ring file header is damaged: " + std::move(what));
}

// The checksum of the fields written once, when the file is made: everything
// before the check itself, the capacity, and the whole label area.
uint32_t fixed_check(std::span<const uint8_t> header) {
  // Passing the previous result on continues one checksum over separate ranges. The saved mark and
  // the live counters stay out, as they are rewritten after the header was sealed.
  uint32_t crc = crc32c(header.first(off::kFixedCheck));
  crc = crc32c(header.subspan(off::kCapacity, 8), crc);
  return crc32c(header.subspan(off::kLabelLength, 2 + kRingFileLabelMax), crc);
}

template <class... T>
uint32_t crc_of(T... values) {
  // The values are packed without padding, so their types are part of the result: two 32-bit
  // values give 8 bytes, three 64-bit ones and a 32-bit one give 28.
  uint8_t bytes[(sizeof(T) + ...)];
  size_t at = 0;
  ((std::memcpy(bytes + at, &values, sizeof values), at += sizeof values), ...);
  return crc32c(bytes);
}

}  // namespace

// Must run after every field it covers is in place; a later change to one of them makes the reader
// refuse the file.
void seal_ring_file_header(std::span<uint8_t> header) {
  put<uint32_t>(header, off::kFixedCheck, fixed_check(header));
}

// The value sits in the low 32 bits and the checksum of value and tag in the high 32, so both fit
// in a single 64-bit store. The tag keeps a word written for one purpose, or under another
// sequence number, from passing for this one.
uint64_t ring_file_checked_word(uint32_t value, uint32_t tag) {
  return uint64_t{crc_of(value, tag)} << 32 | value;
}

std::optional<uint32_t> ring_file_word_value(uint64_t word, uint32_t tag) {
  const auto value = static_cast<uint32_t>(word);
  if (word != ring_file_checked_word(value, tag)) return std::nullopt;
  return value;
}

// Including the sequence number ties the counters to their commit: a slot left from an earlier
// commit fails even if its own bytes are intact.
uint64_t ring_file_slot_check(uint64_t head, uint64_t len, uint64_t total, uint32_t seq) {
  return crc_of(head, len, total, seq);
}

// The macro expands to one comparison for each ring sample type; a code that matches none falls
// through to nullopt.
std::optional<SampleFormat> ring_file_sample_format(uint32_t code) {
#define AURALITH_FROM_CODE_(S) \
  if (code == SampleTraits<S>::ring_file_code) return SampleTraits<S>::format;
  AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_FROM_CODE_)
#undef AURALITH_FROM_CODE_
  return std::nullopt;
}

uint64_t ring_sample_bytes(SampleFormat format) {
  return with_ring_sample_type(
      format, []<class S>() -> uint64_t { return sizeof(S); }, []() -> uint64_t { return 0; });
}

// The product is not checked for overflow here. A header from read_ring_file_header has had the
// same sum checked already.
uint64_t RingFileHeader::file_size() const {
  return kRingFileHeaderSize + capacity * ring_sample_bytes(format.sample_format);
}

std::array<uint8_t, kRingFileHeaderSize> encode_ring_file_header(const RingFileIdentity& id,
                                                                 bool saved) {
  // Starts all zero, so the counters of both slots, the unused label bytes and any gaps between
  // fields are defined, and the checksum over the label area is repeatable.
  std::array<uint8_t, kRingFileHeaderSize> header{};
  std::span<uint8_t> out(header);
  std::copy(kRingFileMagic.begin(), kRingFileMagic.end(), header.begin());
  put<uint32_t>(out, off::kVersion, kRingFileLayoutVersion);
  put<uint32_t>(out, off::kHeaderSize, static_cast<uint32_t>(kRingFileHeaderSize));
  const auto [code, bytes] = with_ring_sample_type(
      id.format.sample_format,
      []<class S>() {
        return std::pair<uint32_t, uint16_t>(SampleTraits<S>::ring_file_code, sizeof(S));
      },
      []() { return std::pair<uint32_t, uint16_t>(0, 0); });
  put<uint32_t>(out, off::kSampleFormat, code);
  put<uint32_t>(out, off::kSampleRate, id.format.sample_rate);
  put<uint16_t>(out, off::kChannels, id.format.channels);
  put<uint16_t>(out, off::kSampleBytes, bytes);
  put<uint64_t>(out, off::kCapacity, id.capacity);
  put<uint64_t>(out, off::kSaved, ring_file_checked_word(saved ? 1 : 0, kSavedTag));
  // The file starts at commit 0, which selects slot 0. With its counters all zero, that slot needs
  // only its check, the fourth word, and the pending push is stored as length 0 under tag 0.
  put<uint64_t>(out, off::kLive + offsetof(RingFileLive, commit),
                ring_file_checked_word(0, kCommitTag));
  put<uint64_t>(out, off::kLive + offsetof(RingFileLive, in_flight), ring_file_checked_word(0, 0));
  put<uint64_t>(out, off::kLive + offsetof(RingFileLive, slots) + 3 * sizeof(uint64_t),
                ring_file_slot_check(0, 0, 0, 0));
  const size_t label = std::min(id.source_label.size(), kRingFileLabelMax);
  put<uint16_t>(out, off::kLabelLength, static_cast<uint16_t>(label));
  std::memcpy(header.data() + off::kLabel, id.source_label.data(), label);
  // Comes last, since the seal covers the format, capacity and label written above.
  seal_ring_file_header(out);
  return header;
}

// Needs only the signature, the version and a valid mark, not the file size or the other checks,
// so it also recognises a file whose rebuilding stopped after the header was written.
bool ring_file_marked_saved(std::span<const uint8_t> bytes) {
  if (bytes.size() < off::kSaved + 8 || !has_magic(bytes)) return false;
  return load<uint32_t>(bytes, off::kVersion) == kRingFileLayoutVersion &&
         ring_file_word_value(load<uint64_t>(bytes, off::kSaved), kSavedTag) == 1u;
}

Result<RingFileHeader> read_ring_file_header(std::span<const uint8_t> bytes, uint64_t file_size) {
  // Tested before the length, so a short file of another kind is called foreign rather than
  // truncated.
  if (!has_magic(bytes)) {
    return fail(AppError("not a ring file: it does not start with the ring file signature"));
  }
  if (file_size < kRingFileHeaderSize || bytes.size() < kRingFileHeaderSize) {
    return fail(
        AppError(fmt::format("truncated ring file: {} bytes, shorter than its {}-byte header",
                             std::min<uint64_t>(file_size, bytes.size()), kRingFileHeaderSize)));
  }
  bytes = bytes.first(kRingFileHeaderSize);
  const auto version = load<uint32_t>(bytes, off::kVersion);
  // Judged before the checksum, whose place and coverage are only known for this version.
  if (version != kRingFileLayoutVersion) {
    return fail(AppError(
        fmt::format("unsupported ring file layout version {} (this program reads version {})",
                    version, kRingFileLayoutVersion)));
  }
  if (load<uint32_t>(bytes, off::kFixedCheck) != fixed_check(bytes)) {
    return fail(damaged("the checksum of its format, capacity and label does not match"));
  }
  const auto header_size = load<uint32_t>(bytes, off::kHeaderSize);
  if (header_size != kRingFileHeaderSize) {
    return fail(AppError(fmt::format("ring file header size {} is not the layout's {}", header_size,
                                     kRingFileHeaderSize)));
  }

  RingFileHeader h;
  const auto code = load<uint32_t>(bytes, off::kSampleFormat);
  const std::optional<SampleFormat> format = ring_file_sample_format(code);
  if (!format) {
    return fail(
        AppError(fmt::format("unknown sample format code {} in the ring file header", code)));
  }
  h.format.sample_format = *format;
  const auto sample_bytes = load<uint16_t>(bytes, off::kSampleBytes);
  if (sample_bytes != ring_sample_bytes(*format)) {
    return fail(AppError(fmt::format("ring file header gives {} bytes per sample for format {}",
                                     sample_bytes, sample_format_name(*format))));
  }
  h.format.sample_rate = load<uint32_t>(bytes, off::kSampleRate);
  if (h.format.sample_rate == 0 || h.format.sample_rate > kRingFileMaxSampleRate) {
    return fail(
        AppError(fmt::format("ring file header gives a sample rate of {} Hz, outside 1 to {}",
                             h.format.sample_rate, kRingFileMaxSampleRate)));
  }
  h.format.channels = load<uint16_t>(bytes, off::kChannels);
  if (h.format.channels == 0 || h.format.channels > kRingFileMaxChannels) {
    return fail(AppError(fmt::format("ring file header gives {} channels, outside 1 to {}",
                                     h.format.channels, kRingFileMaxChannels)));
  }
  h.capacity = load<uint64_t>(bytes, off::kCapacity);
  // The extent calculation divides by the capacity, so zero must not get through.
  if (h.capacity == 0) return fail(AppError("ring file header gives a capacity of 0 samples"));
  if (h.capacity % h.format.channels != 0) {
    return fail(contradiction(fmt::format("capacity {} is not a whole number of {}-channel frames",
                                          h.capacity, h.format.channels)));
  }
  uint64_t data_bytes;
  uint64_t expected;
  // Without these checks a huge capacity could wrap to a small size: 2^62 samples of 4 bytes come
  // to 2^64, which wraps to 0, and a file holding just a header would match.
  if (__builtin_mul_overflow(h.capacity, uint64_t{sample_bytes}, &data_bytes) ||
      __builtin_add_overflow(data_bytes, kRingFileHeaderSize, &expected)) {
    return fail(contradiction(fmt::format("capacity {} is too large for any file", h.capacity)));
  }
  if (file_size < expected) {
    return fail(AppError(fmt::format(
        "truncated ring file: {} bytes, but its header describes {} ({} samples of {} bytes "
        "after a {}-byte header)",
        file_size, expected, h.capacity, sample_bytes, kRingFileHeaderSize)));
  }
  if (file_size > expected) {
    return fail(contradiction(
        fmt::format("the file has {} bytes, its header describes {}", file_size, expected)));
  }

  const std::optional<uint32_t> saved =
      ring_file_word_value(load<uint64_t>(bytes, off::kSaved), kSavedTag);
  if (!saved) return fail(damaged("its saved mark fails its check"));
  if (*saved > 1)
    return fail(AppError(fmt::format("ring file saved mark {} is neither 0 nor 1", *saved)));
  h.saved = *saved == 1;

  const auto label_length = load<uint16_t>(bytes, off::kLabelLength);
  if (label_length > kRingFileLabelMax) {
    return fail(AppError(fmt::format("ring file source label length {} exceeds {}", label_length,
                                     kRingFileLabelMax)));
  }
  h.source_label.assign(reinterpret_cast<const char*>(bytes.data() + off::kLabel), label_length);

  // The low bit of the commit number picks one of two slots of four 64-bit words: commit 6 reads
  // slot 0, commit 7 reads slot 1, 32 bytes further on. The other slot is not looked at, so
  // whatever state it is in does not matter.
  const std::optional<uint32_t> seq = ring_file_word_value(
      load<uint64_t>(bytes, off::kLive + offsetof(RingFileLive, commit)), kCommitTag);
  if (!seq) return fail(damaged("its commit word fails its check"));
  const size_t slot =
      off::kLive + offsetof(RingFileLive, slots) + (*seq & 1) * 4 * sizeof(uint64_t);
  h.counters.capacity = h.capacity;
  h.counters.head = load<uint64_t>(bytes, slot);
  h.counters.len = load<uint64_t>(bytes, slot + 8);
  h.counters.total_written = load<uint64_t>(bytes, slot + 16);
  const RingCounters& c = h.counters;
  if (load<uint64_t>(bytes, slot + 24) !=
      ring_file_slot_check(c.head, c.len, c.total_written, *seq)) {
    return fail(damaged(fmt::format("the counters of commit {} fail their check", *seq)));
  }
  // Tagged with the sequence number it was stored under: the current one
  // while its push is pending, the one before once that push has committed.
  const uint64_t in_flight_word =
      load<uint64_t>(bytes, off::kLive + offsetof(RingFileLive, in_flight));
  // At commit 7, a word tagged 7 gives the length of a push still pending, while one tagged 6
  // belongs to a push already committed and counts as none. For commit 0 the subtraction wraps to
  // the largest 32-bit number.
  const std::optional<uint32_t> pending = ring_file_word_value(in_flight_word, *seq);
  if (!pending && !ring_file_word_value(in_flight_word, *seq - 1)) {
    return fail(damaged("the pending push fails its check"));
  }
  if (c.head >= c.capacity) {
    return fail(contradiction(fmt::format("head {} is not below capacity {}", c.head, c.capacity)));
  }
  if (c.len > c.capacity) {
    return fail(contradiction(fmt::format("len {} exceeds capacity {}", c.len, c.capacity)));
  }
  // Until the ring fills, its samples start at index 0, so head and len move together: 5 samples
  // in a ring of 8 give 5 for both. Once it is full, head may be anywhere below the capacity.
  if (c.len < c.capacity && c.head != c.len) {
    return fail(contradiction(
        fmt::format("head {} differs from len {} in a ring that is not full", c.head, c.len)));
  }
  // With a capacity of 8, a total of 5 requires len 5 and a total of 20 requires len 8. A total at
  // its maximum has saturated and is exempt.
  if (c.total_written != UINT64_MAX && c.len != std::min(c.total_written, c.capacity)) {
    return fail(contradiction(
        fmt::format("len {} does not follow from total_written {}", c.len, c.total_written)));
  }
  // The push's length saturates in the word: at the limit, it may have
  // overwritten everything.
  h.in_flight = pending == UINT32_MAX ? UINT64_MAX : pending.value_or(0);
  return h;
}

// Returns the start index and count of the committed samples the pending push cannot have touched;
// the samples of that push are not counted. With capacity 8, head 5, len 5 and 4 in flight, the
// oldest is at 0 and 3 places are free, so 1 sample is lost and the result is start 1, count 4.
RingExtent recoverable_extent(const RingFileHeader& h) {
  const RingCounters& c = h.counters;
  // Adding the capacity before subtracting len keeps the unsigned value from going below zero.
  const uint64_t oldest = (c.head + c.capacity - c.len) % c.capacity;
  // The pending push writes from head onwards; past the free room it lands on
  // the oldest stored samples.
  const uint64_t room = c.capacity - c.len;
  // The comparison guards the subtraction against wrapping, and the minimum caps the loss at what
  // is stored. A saturated length therefore loses everything and leaves a count of 0.
  const uint64_t lost = h.in_flight > room ? std::min(c.len, h.in_flight - room) : 0;
  return {(oldest + lost) % c.capacity, c.len - lost};
}

}  // namespace auralith
