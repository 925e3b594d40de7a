#include "readers/window.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "codec/encode.h"
#include "codec/wav.h"
#include "ring/ring_cursor.h"

namespace auralith {

namespace {

// Samples copied per lock hold: small enough that one hold stays far below a
// millisecond even when converting, large enough that locking is noise.
constexpr uint64_t kChunkSamples = 64 * 1024;

constexpr size_t kPageSize = 4096;

// Faults in the destination pages before the lock is taken, so the kernel's
// page-zeroing cost is not paid while the capture side waits.
void prefault(uint8_t* p, size_t n) {
  if (n == 0) return;
  auto* v = reinterpret_cast<volatile uint8_t*>(p);
  for (size_t off = 0; off < n; off += kPageSize) v[off] = 0;
  v[n - 1] = 0;
}

}  // namespace

Result<uint64_t> locate_window(const RingCounters& c, uint64_t e, uint64_t count) {
  auto placed = place_window(CountBack{e, count}, c, SampleClock(0, 0, 0), 0, 1);
  if (!placed) return fail(std::move(placed).error().error);
  if (count == 0) return uint64_t{0};
  const uint64_t oldest = c.len == c.capacity ? c.head : 0;
  // oldest < capacity and len - e - count < capacity: the sum cannot overflow.
  return (oldest + (placed->start - (c.total_written - c.len))) % c.capacity;
}

template <RingSampleType S>
Result<std::vector<S>> cut_window(const Recorder<S>& r, uint64_t end_back_samples,
                                  uint64_t count_samples) {
  auto start = locate_window(r.counters(), end_back_samples, count_samples);
  if (!start) return fail(std::move(start).error());
  std::vector<S> out;
  if (count_samples == 0) return out;
  out.reserve(count_samples);
  const S* ring = r.samples();
  const uint64_t first = std::min(count_samples, r.capacity() - *start);
  out.insert(out.end(), ring + *start, ring + *start + first);
  out.insert(out.end(), ring, ring + (count_samples - first));
  return out;
}

template <RingSampleType S>
Result<ByteBuffer, WindowFailure> read_window_bytes(SharedRecorder<S>& ring,
                                                    uint64_t end_back_samples,
                                                    uint64_t count_samples, SliceFormat format,
                                                    const StreamFormat& stream) {
  if (format == SliceFormat::Flac) {
    // FLAC is encoded as it is sent (FlacWindowStream), never as one block.
    return fail(WindowFailure{WindowFailure::Kind::Encoding,
                              AppError("FLAC windows are encoded as they are sent")});
  }
  auto placed = place_in_ring(ring, CountBack{end_back_samples, count_samples}, stream);
  if (!placed) return fail(std::move(placed).error());
  const uint64_t c = count_samples;

  size_t header_bytes = 0;
  size_t out_bps = sizeof(S);
  WavFormat wav;
  if (format == SliceFormat::Wav) {
    wav = wav_format_for<S>(stream.sample_rate, stream.channels);
    Status checked = check_wav_format(wav);
    if (checked) checked = check_wav_image_size(wav, c);
    if (checked) checked = check_whole_frames(wav, c);
    if (!checked) {
      return fail(WindowFailure{WindowFailure::Kind::Encoding, std::move(checked).error()});
    }
    out_bps = kWavSampleBytes<S>;
    header_bytes = wav_header_size(wav, c * out_bps);
  }

  // c <= len <= capacity samples exist in memory, so the size fits.
  ByteBuffer out(header_bytes + static_cast<size_t>(c) * out_bps);
  if (format == SliceFormat::Wav) {
    write_wav_header(wav, c * out_bps, out.data());
  }
  uint8_t* body = out.data() + header_bytes;

  // Every piece is encoded straight from the ring into the body while the
  // lock is held for it. The samples stay put only while the writer is shut
  // out, and copying them to a scratch list first to encode after the unlock
  // would cost a second pass over the window and a second window's worth of
  // memory; a piece is kChunkSamples at most, so one hold stays short. The
  // encoding is chosen in the hold of the first piece, whose counters place
  // the window: every sample of it was pushed by then.
  RingCursor<S> cursor(ring, std::move(placed).value());
  SliceFormat copy_format = format;
  auto encode = [&](const RingPiece<S>& piece) -> uint64_t {
    if (piece.offset == 0) copy_format = copy_format_for<S>(format, cursor.window().peak_bound);
    encode_span(copy_format, piece.samples.data(), piece.samples.size(),
                body + piece.offset * out_bps);
    return piece.samples.size();
  };
  auto fault_in = [&](uint64_t off, uint64_t n) { prefault(body + off * out_bps, n * out_bps); };
  if (auto read = cursor.read_now(c, kChunkSamples, fault_in, encode); !read) {
    return fail(std::move(read).error());
  }
  return out;
}

#define AURALITH_INSTANTIATE(S)                                                          \
  template Result<std::vector<S>> cut_window<S>(const Recorder<S>&, uint64_t, uint64_t); \
  template Result<ByteBuffer, WindowFailure> read_window_bytes<S>(                       \
      SharedRecorder<S>&, uint64_t, uint64_t, SliceFormat, const StreamFormat&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
