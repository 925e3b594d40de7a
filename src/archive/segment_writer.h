#pragma once
// SegmentWriter: one archive segment file, written under a temporary name
// beside its final one, synced and renamed into place by commit(), so the
// name only ever points at a whole file (core/file_replacement.h).
//
// The codec follows the stream: FLAC at level 1 for 16-bit streams of at
// most 8 channels; WavPack's lossless float mode for float streams (its
// float coding keeps every bit, NaN and infinities included, where FLAC has
// no float form at all); WAV where neither applies. The segment's length is
// known only when it closes (the run may stop), so each format's header is
// written with what is known first and its length put right at the end,
// through the file's own descriptor.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "codec/sample_traits.h"
#include "core/result.h"
#include "core/stream_format.h"

namespace auralith {

enum class SegmentCodec { Flac, WavPack, Wav };

SegmentCodec segment_codec_for(const StreamFormat& format);
// "flac", "wavpack", "wav": the catalogue's words.
std::string_view segment_codec_word(SegmentCodec codec);
// "flac", "wv", "wav": the file name's extension.
std::string_view segment_extension(SegmentCodec codec);

// What commit() left on disk.
struct WrittenSegment {
  uint64_t bytes = 0;
  uint32_t checksum = 0;  // CRC-32C of the whole file
};

template <RingSampleType S>
class SegmentWriter {
 public:
  // Creates the temporary file for `path` (raw bytes). Fails with the
  // errno text of the file system ("No space left on device ...").
  static Result<std::unique_ptr<SegmentWriter>> open(const std::string& path,
                                                     const StreamFormat& format);
  ~SegmentWriter();  // an uncommitted temporary file is removed
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Interleaved samples, whole frames per segment.
  Status append(std::span<const S> samples);
  // Completes the headers and syncs the file, still under its temporary
  // name: what it gives is what the disk holds. A sealed file is whole
  // before anything names it.
  Result<WrittenSegment> seal();
  // Renames the sealed file into place and syncs the directory.
  Status place();
  // seal() and place() in one.
  Result<WrittenSegment> commit();
  // The temporary file's path while it has one.
  const std::string& temp_path() const;

  uint64_t samples() const;

 private:
  struct Impl;
  explicit SegmentWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

#define AURALITH_DECLARE_SEGMENT_WRITER_(S) extern template class SegmentWriter<S>;
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_SEGMENT_WRITER_)
#undef AURALITH_DECLARE_SEGMENT_WRITER_

// The CRC-32C of the file at `path`.
Result<WrittenSegment> checksum_file(const std::string& path);

}  // namespace auralith
