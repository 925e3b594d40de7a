#pragma once
// Reads that reach into the archive: a window by position of the current
// run whose first samples the ring no longer holds, served from the
// segments that hold them and, where it runs on into what the ring still
// holds, from the ring, sample-exact, in one body: raw, WAV or FLAC, as a
// window of the ring would be.
//
// The archive part is decoded a piece at a time from one segment at a time;
// the ring part goes through the ring's cursor, each piece placed afresh by
// its positions, so a client that lets the writer lap those positions gets
// its response cut short, never a wrong sample. Memory: one piece of
// samples, encoded, and for FLAC the encoder, whatever the window's length.
// Marks are not carried (a WAV body has no cue chunks).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "core/body_source.h"
#include "core/result.h"
#include "core/slice_format.h"
#include "core/stream_format.h"
#include "core/wall_time.h"
#include "ring/recorder.h"
#include "ring/window_placement.h"

namespace auralith {

// Where the archive is and which run's positions the ring holds.
struct ArchiveLocation {
  std::string dir;
  int64_t run = 0;
};

struct ArchiveWindowPlan {
  std::string dir;
  uint64_t start = 0;
  uint64_t count = 0;
  // The window's positions from here on come from the ring.
  uint64_t ring_from = 0;
  std::vector<SegmentRecord> segments;  // cover [start, ring_from), in order
  std::optional<UnixNanos> start_time;
  std::vector<ArchiveGap> gaps;  // recorded in the archived part
};

// Plans the window `address` names when the ring no longer holds its start
// (`oldest` is the oldest position the ring holds, `newest` the total
// recorded): by position (a length in samples or seconds, or up to the
// newest sample) or by clock (`from`, with `to` or up to the newest sample)
// within one run. Nothing when the archive does not hold the part before
// the ring whole, or the address is of another form.
Result<std::optional<ArchiveWindowPlan>> plan_archive_window(const ArchiveLocation& where,
                                                             const WindowAddress& address,
                                                             const StreamFormat& format,
                                                             uint64_t oldest, uint64_t newest);

// Bytes an archive window stream holds while it lives.
uint64_t archive_window_memory(SliceFormat format, const StreamFormat& stream);

// The length of the body a stream of `plan` in `format` sends (what its
// size() says), known without opening a segment; nothing for FLAC.
template <RingSampleType S>
std::optional<uint64_t> archive_window_size(const ArchiveWindowPlan& plan, SliceFormat format,
                                            const StreamFormat& stream);

template <RingSampleType S>
class ArchiveWindowStream : public BodySource {
 public:
  static Result<std::unique_ptr<ArchiveWindowStream>> open(ArchiveWindowPlan plan,
                                                           SharedRecorderPtr<S> ring,
                                                           SliceFormat format,
                                                           const StreamFormat& stream);
  ~ArchiveWindowStream() override;

  std::optional<uint64_t> size() const override;
  Result<std::span<const uint8_t>> next() override;

 private:
  struct Impl;
  explicit ArchiveWindowStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

#define AURALITH_DECLARE_ARCHIVE_WINDOW_(S)                       \
  extern template class ArchiveWindowStream<S>;                   \
  extern template std::optional<uint64_t> archive_window_size<S>( \
      const ArchiveWindowPlan&, SliceFormat, const StreamFormat&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_ARCHIVE_WINDOW_)
#undef AURALITH_DECLARE_ARCHIVE_WINDOW_

}  // namespace auralith
