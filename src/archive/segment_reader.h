#pragma once
// SegmentReader: the samples of one archive segment, from any frame on, as
// the ring holds them (the same type and values as were archived), decoded
// from FLAC, WavPack or WAV. FLAC and WavPack seek to the frame through
// their own libraries; the WAV segments this program writes have a header
// of known length.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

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

#define AURALITH_DECLARE_SEGMENT_READER_(S) extern template class SegmentReader<S>;
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_SEGMENT_READER_)
#undef AURALITH_DECLARE_SEGMENT_READER_

}  // namespace auralith
