/*
 * Condenses a segment's audio into the lowest and highest value of each block of frames, keeps
 * that in a small file beside the segment, and spreads it over the slices of a time span.
 * SegmentPeakBuilder takes interleaved samples through append, and finish hands over the
 * SegmentPeaks, which write_segment_peaks stores, with the segment's facts if given. The two
 * readers share one strict parser and return none for a file that is absent or malformed.
 * PeakBuckets::merge then folds a segment's blocks into slices by wall-clock time, needing no
 * audio to be decoded.
 */
#include "archive/segment_peaks.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "core/file_replacement.h"
#include "core/text.h"

namespace auralith {

namespace {

// The file: a magic, the frames per block and the number of blocks as
// 64-bit little-endian integers, then (AURPEAK2 only) the segment's facts,
// then per block its lowest and highest value as 32-bit little-endian IEEE
// floats. The facts: run, run start, first position, samples, start and end
// time as 64-bit integers, the rate as 32 bits, the channels and the
// source's length as 16 bits, the sample format's name in 8 bytes padded
// with NULs, then the source's bytes.
constexpr char kMagic[8] = {'A', 'U', 'R', 'P', 'E', 'A', 'K', '1'};
constexpr char kMagicWithFacts[8] = {'A', 'U', 'R', 'P', 'E', 'A', 'K', '2'};
// Eight bytes each of magic, frames per block and block count, present in both forms of the file.
constexpr size_t kHeaderBytes = 24;
// 64 bytes: six 64-bit integers, the rate, the channels, the source's length and the format's
// name. The source's own bytes follow and are not counted here. parse_summary reads at fixed
// offsets into this stretch, so its layout, this sum and write_segment_peaks must change together.
constexpr size_t kFactsBytes = 6 * 8 + 4 + 2 + 2 + 8;
constexpr size_t kMaxSourceBytes = 0xFFFF;

// Shifts rather than copying memory, so the file is little-endian whatever the host's byte order.
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_f32(std::vector<uint8_t>& out, float f) {
  const auto v = std::bit_cast<uint32_t>(f);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

float get_f32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return std::bit_cast<float>(v);
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Inverts sample_format_name by trying each listed format. A format missing from this list can be
// written but not read back: parse_summary then rejects the whole summary, peaks included.
std::optional<SampleFormat> ring_sample_format_named(std::string_view name) {
  for (SampleFormat f : {SampleFormat::I16, SampleFormat::U16, SampleFormat::F32}) {
    if (sample_format_name(f) == name) return f;
  }
  return std::nullopt;
}

// The summary file's bytes as they are, or none.
std::optional<std::vector<uint8_t>> summary_bytes(const std::string& dir,
                                                  const std::string& segment_file) {
  std::ifstream in(dir + "/" + segment_peaks_name(segment_file), std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// A whole summary's peaks and facts, or none.
struct Summary {
  SegmentPeaks peaks;
  std::optional<SegmentFacts> facts;
};

// Accepts the bytes only if every length adds up. An AURPEAK1 file yields peaks with no facts,
// which is still a success.
std::optional<Summary> parse_summary(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  const bool with_facts = std::memcmp(bytes.data(), kMagicWithFacts, sizeof kMagic) == 0;
  if (!with_facts && std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  Summary out;
  out.peaks.block_frames = get_u64(bytes.data() + 8);
  const uint64_t blocks = get_u64(bytes.data() + 16);
  size_t at = kHeaderBytes;
  if (with_facts) {
    if (bytes.size() < at + kFactsBytes) return std::nullopt;
    const uint8_t* p = bytes.data() + at;
    SegmentFacts f;
    f.run = static_cast<int64_t>(get_u64(p));
    f.run_started = static_cast<UnixNanos>(get_u64(p + 8));
    f.first_position = get_u64(p + 16);
    f.samples = get_u64(p + 24);
    f.start = static_cast<UnixNanos>(get_u64(p + 32));
    f.end = static_cast<UnixNanos>(get_u64(p + 40));
    f.format.sample_rate = get_u32(p + 48);
    f.format.channels = get_u16(p + 52);
    const size_t source_bytes = get_u16(p + 54);
    const char* name = reinterpret_cast<const char*>(p + 56);
    // strnlen stops at 8 because a name that fills the field has no NUL after it.
    const std::optional<SampleFormat> format =
        ring_sample_format_named(std::string_view(name, strnlen(name, 8)));
    at += kFactsBytes;
    // The fixed facts were checked before they were read; the source's length comes from the file
    // itself, so it needs a check of its own.
    if (!format || bytes.size() < at + source_bytes) return std::nullopt;
    f.format.sample_format = *format;
    f.source.assign(reinterpret_cast<const char*>(bytes.data() + at), source_bytes);
    at += source_bytes;
    out.facts = std::move(f);
  }
  // The block count is compared by division first, so that 8 * blocks cannot wrap for a huge
  // count. The total must then match exactly: with no facts, 3 blocks need 24 + 24 = 48 bytes, and
  // 47 or 49 are refused. Zero frames per block is refused because PeakBuckets::merge divides by
  // it.
  if (out.peaks.block_frames == 0 || blocks > (bytes.size() - at) / 8 ||
      at + 8 * blocks != bytes.size()) {
    return std::nullopt;
  }
  out.peaks.lo.resize(blocks);
  out.peaks.hi.resize(blocks);
  for (uint64_t i = 0; i < blocks; ++i) {
    out.peaks.lo[i] = get_f32(bytes.data() + at + 8 * i);
    out.peaks.hi[i] = get_f32(bytes.data() + at + 8 * i + 4);
  }
  return out;
}

// Nanoseconds from a segment's start to frame `frame` at `rate`.
UnixNanos frame_offset(uint64_t frame, uint32_t rate) {
  // The product needs 128 bits: at 48 kHz, frames times nanoseconds outgrow 64 bits after about
  // 384,000 seconds of audio. A rate of 0 counts as 1 to avoid dividing by zero.
  return static_cast<UnixNanos>(static_cast<unsigned __int128>(frame) * kNanosPerSecond /
                                std::max<uint32_t>(rate, 1));
}

}  // namespace

// The leading dot hides the file. apply_retention uses this same name to delete the summary with
// its segment.
std::string segment_peaks_name(std::string_view segment_file) {
  return fmt::format(".{}.peaks", segment_file);
}

// One second of frames per block, so an hour of audio takes 3600 blocks, or 28,800 bytes of peaks,
// at any rate.
uint64_t segment_peak_block_frames(const StreamFormat& format) {
  return std::max<uint64_t>(format.sample_rate, 1);
}

// Blocks are counted in interleaved samples: 48,000 frames of 2 channels make 96,000. Both factors
// are raised to at least 1, since a block of zero samples would keep append from advancing.
template <RingSampleType S>
SegmentPeakBuilder<S>::SegmentPeakBuilder(uint16_t channels, uint64_t block_frames)
    : block_samples_(std::max<uint64_t>(block_frames, 1) * std::max<uint16_t>(channels, 1)) {
  peaks_.block_frames = std::max<uint64_t>(block_frames, 1);
}

template <RingSampleType S>
void SegmentPeakBuilder<S>::close_block() {
  // A block with no usable value is stored inverted, low 1 and high -1. It keeps its place, so
  // later blocks keep their times, and merge recognises it by high below low.
  peaks_.lo.push_back(acc_.is_empty() ? 1.0f : SampleTraits<S>::to_unit(acc_.lo));
  peaks_.hi.push_back(acc_.is_empty() ? -1.0f : SampleTraits<S>::to_unit(acc_.hi));
  acc_ = SampleRange<S>::empty();
  in_block_ = 0;
}

template <RingSampleType S>
void SegmentPeakBuilder<S>::append(std::span<const S> samples) {
  while (!samples.empty()) {
    // Takes no more than the open block still lacks, so calls may split the audio anywhere, even
    // inside a frame, without changing the result.
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(block_samples_ - in_block_, samples.size()));
    acc_.merge(sample_range(samples.first(n)));
    in_block_ += n;
    samples = samples.subspan(n);
    if (in_block_ == block_samples_) close_block();
  }
}

template <RingSampleType S>
SegmentPeaks SegmentPeakBuilder<S>::finish() {
  // The last block may be short; merge ends it at the segment's end time instead of at a full
  // block.
  if (in_block_ > 0) close_block();
  SegmentPeaks out = std::move(peaks_);
  // Restores the block length after the move, leaving the builder ready for another segment.
  peaks_ = SegmentPeaks{out.block_frames, {}, {}};
  return out;
}

Status write_segment_peaks(const std::string& dir, const std::string& segment_file,
                           const SegmentPeaks& peaks, const std::optional<SegmentFacts>& facts) {
  std::vector<uint8_t> bytes(facts ? std::begin(kMagicWithFacts) : std::begin(kMagic),
                             facts ? std::end(kMagicWithFacts) : std::end(kMagic));
  bytes.reserve(kHeaderBytes + kFactsBytes + 8 * peaks.lo.size());
  put_u64(bytes, peaks.block_frames);
  put_u64(bytes, peaks.lo.size());
  if (facts) {
    // Cut to what the 16-bit length can state; a longer source is stored truncated.
    const std::string_view source = std::string_view(facts->source).substr(0, kMaxSourceBytes);
    put_u64(bytes, static_cast<uint64_t>(facts->run));
    put_u64(bytes, static_cast<uint64_t>(facts->run_started));
    put_u64(bytes, facts->first_position);
    put_u64(bytes, facts->samples);
    put_u64(bytes, static_cast<uint64_t>(facts->start));
    put_u64(bytes, static_cast<uint64_t>(facts->end));
    put_u32(bytes, facts->format.sample_rate);
    put_u16(bytes, facts->format.channels);
    put_u16(bytes, static_cast<uint16_t>(source.size()));
    char name[8] = {};
    const std::string_view format = sample_format_name(facts->format.sample_format);
    std::memcpy(name, format.data(), std::min(format.size(), sizeof name));
    bytes.insert(bytes.end(), name, name + sizeof name);
    bytes.insert(bytes.end(), source.begin(), source.end());
  }
  for (size_t i = 0; i < peaks.lo.size(); ++i) {
    put_f32(bytes, peaks.lo[i]);
    put_f32(bytes, peaks.hi[i]);
  }
  const std::string path = dir + "/" + segment_peaks_name(segment_file);
  FileReplacement file(path);
  OsStatus done = file.open();
  // Each step runs only if the one before succeeded, so `done` holds the first error.
  if (done) done = file.write(bytes);
  if (done) done = file.commit();
  if (!done) {
    return fail(AppError(
        fmt::format("failed to write {}: {}", lossy_utf8(path), os_error_text(done.error()))));
  }
  return {};
}

std::optional<SegmentPeaks> read_segment_peaks(const std::string& dir,
                                               const std::string& segment_file) {
  std::optional<std::vector<uint8_t>> bytes = summary_bytes(dir, segment_file);
  if (!bytes) return std::nullopt;
  std::optional<Summary> summary = parse_summary(*bytes);
  if (!summary) return std::nullopt;
  return std::move(summary->peaks);
}

std::optional<SegmentFacts> read_segment_facts(const std::string& dir,
                                               const std::string& segment_file) {
  std::optional<std::vector<uint8_t>> bytes = summary_bytes(dir, segment_file);
  if (!bytes) return std::nullopt;
  std::optional<Summary> summary = parse_summary(*bytes);
  if (!summary) return std::nullopt;
  return std::move(summary->facts);
}

// The infinities let the first merged block replace them; a slice no block reaches keeps its low
// above its high. A `to` before `from` becomes an empty span.
PeakBuckets::PeakBuckets(UnixNanos from, UnixNanos to, uint32_t count)
    : from_(from),
      to_(std::max(to, from)),
      lo_(count, std::numeric_limits<float>::infinity()),
      hi_(count, -std::numeric_limits<float>::infinity()) {}

// Times outside the span clamp to the first or last slice. With 5 slices over 10 seconds, 3
// seconds in gives 3 * 5 / 10, slice 1.
uint32_t PeakBuckets::slice_of(UnixNanos t) const {
  if (t <= from_) return 0;
  const auto span = static_cast<unsigned __int128>(to_ - from_);
  const auto i =
      static_cast<unsigned __int128>(t - from_) * lo_.size() / std::max<unsigned __int128>(span, 1);
  return static_cast<uint32_t>(std::min<unsigned __int128>(i, lo_.size() - 1));
}

void PeakBuckets::merge(UnixNanos start, UnixNanos end, uint32_t sample_rate,
                        const SegmentPeaks& peaks) {
  if (lo_.empty() || to_ <= from_ || end <= from_ || start >= to_) return;
  const uint64_t blocks = peaks.lo.size();
  // The first block that can reach `from`.
  uint64_t j = 0;
  if (start < from_) {
    // At 48,000 frames per second and per block, a `from` 2.5 seconds into the segment gives frame
    // 120,000 and so block 2, skipping the two before it.
    const auto into = static_cast<unsigned __int128>(from_ - start) * sample_rate / kNanosPerSecond;
    j = std::min<uint64_t>(blocks, static_cast<uint64_t>(into / peaks.block_frames));
  }
  for (; j < blocks; ++j) {
    const UnixNanos t0 = start + frame_offset(j * peaks.block_frames, sample_rate);
    if (t0 >= to_) break;
    UnixNanos t1 =
        j + 1 == blocks ? end : start + frame_offset((j + 1) * peaks.block_frames, sample_rate);
    // Keeps each block at least a nanosecond long, so the last slice below is never before the
    // first.
    t1 = std::max(t1, t0 + 1);
    if (t1 <= from_) continue;
    if (peaks.hi[j] < peaks.lo[j]) continue;  // NaN only
    // The end is exclusive, hence the - 1: with 2-second slices, a block covering seconds 1 to 2
    // stays in slice 0. A block longer than a slice fills every slice it touches.
    const uint32_t last = slice_of(std::min(t1, to_) - 1);
    for (uint32_t i = slice_of(t0); i <= last; ++i) {
      lo_[i] = std::min(lo_[i], peaks.lo[j]);
      hi_[i] = std::max(hi_[i], peaks.hi[j]);
    }
  }
}

#define AURALITH_INSTANTIATE(S) template class SegmentPeakBuilder<S>;
// The builder's member templates are defined in this source file, so each ring sample type must be
// instantiated here for other files to link against it.
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
