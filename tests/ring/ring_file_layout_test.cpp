// The ring file header on its own: what a sound header says, which damaged
// or contradictory headers are refused and how the refusal reads, and which
// stored samples a recovery may trust after a push that never completed.

#include "ring/ring_file_layout.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace auralith {
namespace {

namespace off = ring_file_offset;
using Header = std::array<uint8_t, kRingFileHeaderSize>;

// T sets how many bytes are overwritten, so callers name it to match the field's width. The stored
// checksum is left as it was, so a fixed field changed this way is refused by the checksum, except
// the version, which is examined first.
template <class T>
void put(Header& h, size_t offset, T value) {
  std::memcpy(h.data() + offset, &value, sizeof value);
}

// A fixed field set on purpose, with the checksum made to agree, so that the
// field's own check is what refuses it.
template <class T>
void put_sealed(Header& h, size_t offset, T value) {
  put(h, offset, value);
  // Sealed after the write, since the checksum has to cover the new value.
  seal_ring_file_header(h);
}

// A view into the header's own bytes: what a writer or a test stores through it is what read()
// decodes next. It is valid only as long as h.
RingFileLive& live_of(Header& h) { return *reinterpret_cast<RingFileLive*>(h.data() + off::kLive); }

// A stereo i16 ring of 10 samples holding 6 (head 6), unsaved.
struct Sample {
  Header bytes = encode_ring_file_header({{48000, 2, SampleFormat::I16}, 10, "default"}, false);
  // Only the header bytes exist. The size is just a number handed to the reader, 4096 + 20 = 4116
  // here, so a test can claim a cut or overlong file without making one.
  uint64_t file_size = kRingFileHeaderSize + 10 * 2;

  Sample() { counters(6, 6, 6); }
  // As a completed push leaves them.
  void counters(uint64_t head, uint64_t len, uint64_t total) {
    // Each call is one full commit, so a fresh Sample stands at commit 1 and a further call makes
    // commit 2 in the other slot. The writer stores the counters as given, which lets the refusal
    // cases commit contradictory ones.
    RingFileCounterWriter writer(&live_of(bytes));
    writer.begin_push(0);
    writer.commit(head, len, total);
  }
  Result<RingFileHeader> read() const { return read_ring_file_header(bytes, file_size); }
};

TEST(RingFileHeader, SoundHeaderReadsBackWhatWasWritten) {
  Sample s;
  Result<RingFileHeader> h = s.read();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->format, (StreamFormat{48000, 2, SampleFormat::I16}));
  EXPECT_EQ(h->capacity, 10u);
  EXPECT_FALSE(h->saved);
  EXPECT_EQ(h->source_label, "default");
  EXPECT_EQ(h->counters, (RingCounters{10, 6, 6, 6, 0.0f}));
  EXPECT_EQ(h->in_flight, 0u);
  EXPECT_EQ(h->file_size(), s.file_size);
}

// The commit sequence picks the slot: a writer stopped after filling the next
// slot but before storing the sequence leaves the previous counters in force.
TEST(RingFileHeader, CountersAreThoseOfTheLastCommit) {
  Sample s;
  RingFileCounterWriter writer(&live_of(s.bytes));
  writer.begin_push(4);
  uint64_t seq = *ring_file_word_value(live_of(s.bytes).commit, kCommitTag);
  // Commits alternate between two slots by the parity of their number: commit 1 is in slot 1, so
  // commit 2 goes to slot 0 and the counters in force stay untouched while the next ones are being
  // filled in.
  uint64_t* next = live_of(s.bytes).slots[(seq + 1) & 1];
  next[0] = 0;
  next[1] = 10;  // the stores of a commit that never got its sequence
  // The half-filled slot does not make the header unsound, because the reader looks only at the
  // slot of the last commit.
  Result<RingFileHeader> h = s.read();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->counters.len, 6u);
  EXPECT_EQ(h->in_flight, 4u);

  // Four more samples after six fill the ring, so the head wraps to 10 % 10 = 0, and the pending
  // length is gone once the commit stands.
  writer.commit(0, 10, 10);
  h = s.read();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->counters, (RingCounters{10, 0, 10, 10, 0.0f}));
  EXPECT_EQ(h->in_flight, 0u);
}

// A push too long for the in-flight word is stored as its limit, which a
// reader takes as "anything may be overwritten".
TEST(RingFileHeader, PendingPushBeyondTheWordTrustsNoStoredSample) {
  Sample s;
  RingFileCounterWriter(&live_of(s.bytes)).begin_push(uint64_t{1} << 33);
  Result<RingFileHeader> h = s.read();
  ASSERT_TRUE(h) << h.error().message();
  // Reading the limit as the largest 64-bit value makes the push longer than the ring, so none of
  // the six held samples is offered.
  EXPECT_EQ(h->in_flight, UINT64_MAX);
  EXPECT_EQ(recoverable_extent(*h).count, 0u);
}

TEST(RingFileHeader, SavedMarkIsRecognisedFromTheFirstBytesAlone) {
  Header saved = encode_ring_file_header({{8000, 1, SampleFormat::F32}, 4, ""}, true);
  EXPECT_TRUE(ring_file_marked_saved(saved));
  // The mark is one 8-byte word. A prefix that ends with it is enough, and one that stops just
  // before it counts as unmarked, not as an error.
  EXPECT_TRUE(ring_file_marked_saved(std::span(saved).first(off::kSaved + 8)));
  EXPECT_FALSE(ring_file_marked_saved(std::span(saved).first(off::kSaved)));
  Header unsaved = encode_ring_file_header({{8000, 1, SampleFormat::F32}, 4, ""}, false);
  EXPECT_FALSE(ring_file_marked_saved(unsaved));
  Header damaged = saved;
  damaged[off::kSaved + 5] ^= 0x10;
  EXPECT_FALSE(ring_file_marked_saved(damaged)) << "a mark that fails its check is no mark";
  // The mark itself is still intact here; it is the broken signature that makes the answer no.
  saved[0] = 'X';
  EXPECT_FALSE(ring_file_marked_saved(saved));
}

TEST(RingFileHeader, LongSourceLabelIsCut) {
  Header h = encode_ring_file_header(
      {{8000, 1, SampleFormat::U16}, 4, std::string(kRingFileLabelMax + 50, 'x')}, false);
  Result<RingFileHeader> read = read_ring_file_header(h, kRingFileHeaderSize + 8);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->source_label, std::string(kRingFileLabelMax, 'x'));
}

// One way to spoil a sound Sample, through its bytes, its claimed size or its counters, and the
// exact text the reader must answer with.
struct BadCase {
  const char* name;
  std::function<void(Sample&)> damage;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadCase; without it a failing case would print as raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class RingFileHeaderRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(RingFileHeaderRefuses, NamingWhatIsWrong) {
  Sample s;
  GetParam().damage(s);
  Result<RingFileHeader> h = s.read();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), GetParam().message);
}

// The cases also pin the order of some checks. The version is altered without resealing and still
// reported by number, so it is looked at before the checksum. 1026 channels cannot divide 10
// samples into whole frames, yet the channel range is what gets named. A capacity of 2^63 is a
// whole number of stereo frames, so it passes the frame check and fails on size. Byte 200 of the
// label lies beyond the seven letters of its text, and the checksum covers it all the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingFileHeaderRefuses,
    ::testing::Values(
        BadCase{"OtherFile", [](Sample& s) { std::memcpy(s.bytes.data(), "RIFF\0\0\0\0", 8); },
                "not a ring file: it does not start with the ring file signature"},
        BadCase{"ZeroBytes", [](Sample& s) { s.bytes.fill(0); },
                "not a ring file: it does not start with the ring file signature"},
        BadCase{"CutInsideHeader", [](Sample& s) { s.file_size = 100; },
                "truncated ring file: 100 bytes, shorter than its 4096-byte header"},
        BadCase{"OlderLayout", [](Sample& s) { put<uint32_t>(s.bytes, off::kVersion, 1); },
                "unsupported ring file layout version 1 (this program reads version 2)"},
        BadCase{"NewerLayout", [](Sample& s) { put<uint32_t>(s.bytes, off::kVersion, 3); },
                "unsupported ring file layout version 3 (this program reads version 2)"},
        BadCase{"FixedFieldDamaged", [](Sample& s) { s.bytes[off::kSampleRate + 2] ^= 0x01; },
                "ring file header is damaged: the checksum of its format, capacity and label "
                "does not match"},
        BadCase{"LabelDamaged", [](Sample& s) { s.bytes[off::kLabel + 200] = 'x'; },
                "ring file header is damaged: the checksum of its format, capacity and label "
                "does not match"},
        BadCase{"SavedMarkDamaged", [](Sample& s) { put<uint64_t>(s.bytes, off::kSaved, 1); },
                "ring file header is damaged: its saved mark fails its check"},
        BadCase{"CommitDamaged", [](Sample& s) { live_of(s.bytes).commit ^= 1; },
                "ring file header is damaged: its commit word fails its check"},
        BadCase{"CountersDamaged", [](Sample& s) { live_of(s.bytes).slots[1][0] = 5; },
                "ring file header is damaged: the counters of commit 1 fail their check"},
        BadCase{"PendingDamaged", [](Sample& s) { live_of(s.bytes).in_flight ^= 0x100; },
                "ring file header is damaged: the pending push fails its check"},
        BadCase{"PendingOfAnotherCommit",
                [](Sample& s) { live_of(s.bytes).in_flight = ring_file_checked_word(4, 7); },
                "ring file header is damaged: the pending push fails its check"},
        BadCase{"HeaderSize",
                [](Sample& s) { put_sealed<uint32_t>(s.bytes, off::kHeaderSize, 512); },
                "ring file header size 512 is not the layout's 4096"},
        BadCase{"FormatZero",
                [](Sample& s) { put_sealed<uint32_t>(s.bytes, off::kSampleFormat, 0); },
                "unknown sample format code 0 in the ring file header"},
        BadCase{"FormatFour",
                [](Sample& s) { put_sealed<uint32_t>(s.bytes, off::kSampleFormat, 4); },
                "unknown sample format code 4 in the ring file header"},
        BadCase{"SampleBytes",
                [](Sample& s) { put_sealed<uint16_t>(s.bytes, off::kSampleBytes, 4); },
                "ring file header gives 4 bytes per sample for format I16"},
        BadCase{"RateZero", [](Sample& s) { put_sealed<uint32_t>(s.bytes, off::kSampleRate, 0); },
                "ring file header gives a sample rate of 0 Hz, outside 1 to 1536000"},
        BadCase{"RateTooHigh",
                [](Sample& s) { put_sealed<uint32_t>(s.bytes, off::kSampleRate, 1536001); },
                "ring file header gives a sample rate of 1536001 Hz, outside 1 to 1536000"},
        BadCase{"ChannelsZero", [](Sample& s) { put_sealed<uint16_t>(s.bytes, off::kChannels, 0); },
                "ring file header gives 0 channels, outside 1 to 1024"},
        BadCase{"ChannelsTooMany",
                [](Sample& s) { put_sealed<uint16_t>(s.bytes, off::kChannels, 1026); },
                "ring file header gives 1026 channels, outside 1 to 1024"},
        BadCase{"CapacityZero", [](Sample& s) { put_sealed<uint64_t>(s.bytes, off::kCapacity, 0); },
                "ring file header gives a capacity of 0 samples"},
        BadCase{"HalfFrame", [](Sample& s) { put_sealed<uint64_t>(s.bytes, off::kCapacity, 9); },
                "ring file counters contradict its sizes: capacity 9 is not a whole number of "
                "2-channel frames"},
        BadCase{"HugeCapacity",
                [](Sample& s) { put_sealed<uint64_t>(s.bytes, off::kCapacity, uint64_t{1} << 63); },
                "ring file counters contradict its sizes: capacity 9223372036854775808 is too "
                "large for any file"},
        BadCase{"CutInsideSamples", [](Sample& s) { s.file_size -= 1; },
                "truncated ring file: 4115 bytes, but its header describes 4116 (10 samples of "
                "2 bytes after a 4096-byte header)"},
        BadCase{"LongerThanHeaderSays", [](Sample& s) { s.file_size += 2; },
                "ring file counters contradict its sizes: the file has 4118 bytes, its header "
                "describes 4116"},
        BadCase{"SavedMark",
                [](Sample& s) {
                  // The word carries a valid check for its tag, so the value 7 is what gets
                  // refused. The saved mark lies outside the checksum of the fixed fields and
                  // needs no resealing.
                  put<uint64_t>(s.bytes, off::kSaved, ring_file_checked_word(7, kSavedTag));
                },
                "ring file saved mark 7 is neither 0 nor 1"},
        BadCase{"LabelLength",
                [](Sample& s) { put_sealed<uint16_t>(s.bytes, off::kLabelLength, 300); },
                "ring file source label length 300 exceeds 256"},
        BadCase{"HeadAtCapacity", [](Sample& s) { s.counters(10, 10, 10); },
                "ring file counters contradict its sizes: head 10 is not below capacity 10"},
        BadCase{"LenOverCapacity", [](Sample& s) { s.counters(2, 12, 12); },
                "ring file counters contradict its sizes: len 12 exceeds capacity 10"},
        BadCase{"HeadBesideLen", [](Sample& s) { s.counters(4, 6, 6); },
                "ring file counters contradict its sizes: head 4 differs from len 6 in a ring "
                "that is not full"},
        BadCase{"TotalBelowLen", [](Sample& s) { s.counters(6, 6, 4); },
                "ring file counters contradict its sizes: len 6 does not follow from "
                "total_written 4"},
        BadCase{"FullRingSmallTotal", [](Sample& s) { s.counters(2, 10, 8); },
                "ring file counters contradict its sizes: len 10 does not follow from "
                "total_written 8"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Every byte of a header flipped in turn: the header is refused, or it says
// exactly what the sound one says about the audio (format, capacity, which
// samples and in which order). A header that passes with a rotated,
// re-rated or re-signed ring would hand out wrong audio as right.
TEST(RingFileHeader, AnyFlippedByteIsRefusedOrChangesNothingAudible) {
  Sample sound;
  // A full ring whose oldest sample is in slot 3. The push of 4 left pending below makes the
  // extent depend on the in-flight word too, so a flip there that went unnoticed would show as a
  // count other than 6.
  sound.counters(3, 10, 23);
  RingFileCounterWriter(&live_of(sound.bytes)).begin_push(4);
  const Result<RingFileHeader> want = sound.read();
  ASSERT_TRUE(want) << want.error().message();
  const RingExtent want_extent = recoverable_extent(*want);
  ASSERT_EQ(want_extent.count, 6u);
  // Counted so that the loop cannot pass by refusing everything, and so that the exact number of
  // flips the reader lets through is pinned.
  int accepted = 0;
  for (size_t at = 0; at < kRingFileHeaderSize; ++at) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Sample damaged = sound;
      damaged.bytes[at] ^= flip;
      const Result<RingFileHeader> got = damaged.read();
      if (!got) continue;
      ++accepted;
      const RingExtent extent = recoverable_extent(*got);
      EXPECT_EQ(got->format, want->format) << "byte " << at;
      EXPECT_EQ(got->capacity, want->capacity) << "byte " << at;
      EXPECT_EQ(got->source_label, want->source_label) << "byte " << at;
      EXPECT_EQ(extent.start, want_extent.start) << "byte " << at;
      EXPECT_EQ(extent.count, want_extent.count) << "byte " << at;
    }
  }
  // Read by nobody: the padding after the label, and the counter slot of
  // the commit before the last.
  EXPECT_EQ(accepted, 3 * static_cast<int>(kRingFileHeaderSize - off::kLabel - kRingFileLabelMax +
                                           4 * sizeof(uint64_t)));
}

// Here start is a storage slot and count the number of samples to read from there, wrapping at the
// capacity.
struct ExtentCase {
  const char* name;
  uint64_t head, len, total, in_flight;
  uint64_t start, count;
};

void PrintTo(const ExtentCase& c, std::ostream* os) { *os << c.name; }

class RecoverableExtent : public ::testing::TestWithParam<ExtentCase> {};

// Capacity 10 throughout.
TEST_P(RecoverableExtent, LeavesOutWhatAnUnfinishedPushMayHaveOverwritten) {
  const ExtentCase& c = GetParam();
  // Filled in directly, with no bytes parsed, so the extent rule is tested apart from the header
  // checks.
  RingFileHeader h;
  h.capacity = 10;
  h.counters = {10, c.head, c.len, c.total, 0.0f};
  h.in_flight = c.in_flight;
  RingExtent e = recoverable_extent(h);
  EXPECT_EQ(e.start, c.start);
  EXPECT_EQ(e.count, c.count);
}

// Six held samples leave four free slots, so a push of 4 harms nothing, while one of 7 wraps onto
// slots 0 to 2 and leaves 3 to 5. In the full ring the head is the oldest slot: a push of 4 may
// spoil 3 to 6, and the six survivors are read from 7 to 9 and then 0 to 2. A push of 10 or more
// leaves nothing, and the start stays at 3 even for 25, where (3 + 25) % 10 would give 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverableExtent,
    ::testing::Values(ExtentCase{"Filling", 6, 6, 6, 0, 0, 6},
                      ExtentCase{"FillingPushFitsTheRoom", 6, 6, 6, 4, 0, 6},
                      ExtentCase{"FillingPushWrapsOntoOldest", 6, 6, 6, 7, 3, 3},
                      ExtentCase{"Full", 3, 10, 23, 0, 3, 10},
                      ExtentCase{"FullPushOverwritesOldest", 3, 10, 23, 4, 7, 6},
                      ExtentCase{"PushAsLongAsTheRing", 3, 10, 23, 10, 3, 0},
                      ExtentCase{"PushLongerThanTheRing", 3, 10, 23, 25, 3, 0},
                      ExtentCase{"Empty", 0, 0, 0, 5, 0, 0}),
    [](const ::testing::TestParamInfo<ExtentCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace auralith
