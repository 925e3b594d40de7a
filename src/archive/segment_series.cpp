#include "archive/segment_series.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace auralith {

namespace {

// The largest WAV data chunk without RF64, less room for the header.
constexpr uint64_t kMaxWavSegmentBytes = 0xFFFFFFFFull - 4096;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string segment_stem(UnixNanos start) {
  const int64_t seconds =
      start >= 0 ? start / kNanosPerSecond : -((-start + kNanosPerSecond - 1) / kNanosPerSecond);
  const int64_t millis = (start - seconds * kNanosPerSecond) / 1'000'000;
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

uint64_t segment_samples_for(const StreamFormat& format, uint64_t seconds) {
  const uint64_t channels = std::max<uint64_t>(format.channels, 1);
  uint64_t frames = std::max<uint64_t>(seconds, 1) * format.sample_rate;
  if (segment_codec_for(format) == SegmentCodec::Wav) {
    frames = std::min(frames, kMaxWavSegmentBytes / (2 * channels));
  }
  return std::max<uint64_t>(frames, 1) * channels;
}

template <RingSampleType S>
uint64_t SegmentSeries<S>::room() const {
  return writer_ ? segment_samples_ - writer_->samples() : segment_samples_;
}

template <RingSampleType S>
Status SegmentSeries<S>::open(uint64_t position, UnixNanos start) {
  const SegmentCodec codec = segment_codec_for(format_);
  const std::string stem = segment_stem(start);
  std::string name = fmt::format("{}.{}", stem, segment_extension(codec));
  // Two segments may start in the same millisecond only across a restart.
  for (int k = 2; exists(dir_ + "/" + name); ++k) {
    name = fmt::format("{}-{}.{}", stem, k, segment_extension(codec));
  }
  auto writer = SegmentWriter<S>::open(dir_ + "/" + name, format_);
  if (!writer) return fail(std::move(writer).error());
  writer_ = std::move(*writer);
  (void)peaks_.finish();
  record_ = SegmentRecord{};
  record_.run = run_;
  record_.first_position = position;
  record_.start = start;
  record_.end = start;
  record_.file = name;
  record_.codec = std::string(segment_codec_word(codec));
  return {};
}

template <RingSampleType S>
Status SegmentSeries<S>::append(uint64_t position, UnixNanos start, UnixNanos end,
                                std::span<const S> samples) {
  if (samples.empty()) return {};
  if (writer_ && next_ != position) {
    if (Status closed = close(); !closed) return closed;
  }
  if (!writer_) {
    if (Status opened = open(position, start); !opened) return opened;
  }
  if (Status appended = writer_->append(samples); !appended) return appended;
  peaks_.append(samples);
  record_.end = std::max(end, record_.start);
  next_ = position + samples.size();
  if (writer_->samples() >= segment_samples_) return close();
  return {};
}

template <RingSampleType S>
Status SegmentSeries<S>::close() {
  if (!writer_) return {};
  // The file is sealed (whole and synced under its hidden name), then its
  // row committed durably, then the file renamed into place. A kill before
  // the row leaves only a temporary file, which the next start removes; a
  // kill after it leaves a row whose sealed file the next start finds by
  // its size and checksum and puts in place. No stop ever leaves a whole
  // segment in place that no row names.
  std::unique_ptr<SegmentWriter<S>> writer = std::move(writer_);
  record_.samples = writer->samples();
  Result<WrittenSegment> written = writer->seal();
  if (!written) return fail(std::move(written).error());
  record_.bytes = written->bytes;
  record_.checksum = written->checksum;
  // The summary only serves overviews: a segment whose summary could not be
  // written is kept, and its stretch shows as holding no audio.
  const std::string peaks_path = dir_ + "/" + segment_peaks_name(record_.file);
  if (!run_facts_) {
    Result<std::optional<ArchiveRun>> run = catalogue_->run(run_);
    if (run && *run) run_facts_ = std::move(**run);
  }
  std::optional<SegmentFacts> facts;
  if (run_facts_) {
    facts = SegmentFacts{run_,
                         run_facts_->started,
                         run_facts_->source,
                         format_,
                         record_.first_position,
                         record_.samples,
                         record_.start,
                         record_.end};
  }
  if (!write_segment_peaks(dir_, record_.file, peaks_.finish(), facts)) {
    (void)::unlink(peaks_path.c_str());
  }
  std::vector<ArchivedMark> inside;
  for (const ArchivedMark& m : marks_) {
    if (m.position < record_.end_position()) inside.push_back(m);
  }
  Status added = catalogue_->add_segment(record_, inside, gaps_);
  if (!added) {
    // Never named: the temporary file goes with the writer, and the
    // caller archives its samples again from the ring.
    (void)::unlink(peaks_path.c_str());
    return fail(
        std::move(added).error().context("failed to enter a segment in the archive catalogue"));
  }
  std::erase_if(marks_, [&](const ArchivedMark& m) { return m.position < record_.end_position(); });
  gaps_.clear();
  if (Status placed = writer->place(); !placed) {
    // The row would name no file: it goes, and the samples are archived
    // again. Should that fail too, the next start finds the row without
    // its file and refuses the archive rather than guess.
    (void)catalogue_->remove_segment(record_.id);
    (void)::unlink(peaks_path.c_str());
    return placed;
  }
  if (stats_ != nullptr) {
    stats_->segments.fetch_add(1, std::memory_order_relaxed);
    stats_->bytes.fetch_add(record_.bytes, std::memory_order_relaxed);
  }
  return {};
}

template <RingSampleType S>
void SegmentSeries<S>::abandon() {
  writer_.reset();
  next_.reset();
  gaps_.clear();
}

template <RingSampleType S>
void SegmentSeries<S>::note_marks(std::vector<ArchivedMark> marks) {
  for (ArchivedMark& m : marks) {
    auto same = std::find_if(marks_.begin(), marks_.end(),
                             [&](const ArchivedMark& k) { return k.mark_id == m.mark_id; });
    if (same == marks_.end()) marks_.push_back(std::move(m));
  }
}

template <RingSampleType S>
void SegmentSeries<S>::note_gaps(const std::vector<ArchiveGap>& gaps) {
  for (const ArchiveGap& g : gaps) {
    auto same = std::find_if(gaps_.begin(), gaps_.end(), [&](const ArchiveGap& k) {
      return k.position == g.position && k.start == g.start;
    });
    if (same == gaps_.end()) {
      gaps_.push_back(g);
    } else {
      same->samples = std::max(same->samples, g.samples);
      same->end = std::max(same->end, g.end);
    }
  }
}

#define AURALITH_INSTANTIATE(S) template class SegmentSeries<S>;
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
