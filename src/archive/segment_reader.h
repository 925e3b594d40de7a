#pragma once
// SegmentReader: the samples of one archive segment, from any frame on, as
// the ring holds them (the same type and values as were archived), decoded
// from FLAC, WavPack or WAV. FLAC and WavPack seek to the frame through
// their own libraries; the WAV segments this program writes have a header
// of known length.
//
// read_segment_header() says what a segment file's own header records (its
// stream and length) without decoding it; count_segment_samples() decodes it
// whole, which is what proves a file readable.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/sample_traits.h"
#include "core/result.h"
#include "core/stream_format.h"

namespace auralith {

template <RingSampleType S>
class SegmentReader {
 public:
  // Opens `path` (a segment of `codec`, "flac", "wavpack" or "wav", holding
  // a stream of `format`) at interleaved sample `skip` (a frame's first).
  static Result<std::unique_ptr<SegmentReader>> open(const std::string& path,
                                                     std::string_view codec,
                                                     const StreamFormat& format, uint64_t skip);
  ~SegmentReader();
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  // Fills `out` (whole frames) with the next samples; how many, 0 at the
  // end of the segment. Fails on a file that cannot be read or decoded.
  Result<size_t> read(std::span<S> out);

 private:
  struct Impl;
  explicit SegmentReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a segment file's header records.
struct SegmentHeader {
  std::string codec;  // "flac", "wavpack" or "wav", as the catalogue names it
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  bool is_float = false;
  uint64_t samples = 0;  // interleaved
};

// The codec of a segment file named NAME by its extension (".flac", ".wv",
// ".wav"); none for any other name.
std::optional<std::string> segment_codec_of_name(std::string_view name);

// The header of the segment file at `path` of `codec`. Fails on a file whose
// header cannot be read ("… is not a FLAC file", a WAV without its chunks).
Result<SegmentHeader> read_segment_header(const std::string& path, std::string_view codec);

// Decodes the whole segment at `path` as a stream of `format`, giving how
// many interleaved samples it holds.
Result<uint64_t> count_segment_samples(const std::string& path, std::string_view codec,
                                       const StreamFormat& format);

#define AURALITH_DECLARE_SEGMENT_READER_(S) extern template class SegmentReader<S>;
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_SEGMENT_READER_)
#undef AURALITH_DECLARE_SEGMENT_READER_

}  // namespace auralith
