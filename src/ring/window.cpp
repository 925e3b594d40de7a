#include "ring/window.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "ring/encode.h"
#include "ring/wav.h"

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

WindowFailure unavailable() {
  return {WindowFailure::Kind::Unavailable, AppError("recorder unavailable")};
}

// Encodes a whole window, wrapping at the end of the storage.
template <RingSampleType S>
void encode_window(const Recorder<S>& r, uint64_t start, uint64_t count, SliceFormat format,
                   size_t out_bytes_per_sample, uint8_t* dst) {
  const uint64_t first = std::min(count, r.capacity() - start);
  encode_span(format, r.samples() + start, first, dst);
  if (first < count) {
    encode_span(format, r.samples(), count - first, dst + first * out_bytes_per_sample);
  }
}

}  // namespace

// Whether the writer has reached sample `off` of a window located in `snap`
// (`e` samples after it, `c` in it), now that `total_written` samples have
// been pushed in all. Sample `off` is stored position len - e - c + off of the
// snapshot and survives while at most capacity - e - c + off samples have been
// pushed since; the window is copied oldest first, so a chunk starting at
// `off` is intact as a whole when its first sample is. A saturated total no
// longer says how far the writer went: count it as overtaken.
bool writer_overtook(const RingCounters& snap, uint64_t total_written, uint64_t e, uint64_t c,
                     uint64_t off) {
  return total_written == std::numeric_limits<uint64_t>::max() ||
         total_written - snap.total_written > snap.capacity - e - c + off;
}

// Ring index of the window's oldest sample, or one of "end_back_samples
// exceeds available samples", "count_samples exceeds available samples",
// "requested window exceeds available samples" (tested in that order). An
// empty window is always valid.
Result<uint64_t> locate_window(const RingCounters& c, uint64_t e, uint64_t count) {
  if (count == 0) return uint64_t{0};
  const uint64_t len = c.len;
  if (e > len) return fail(AppError("end_back_samples exceeds available samples"));
  if (count > len) return fail(AppError("count_samples exceeds available samples"));
  if (e + count > len) return fail(AppError("requested window exceeds available samples"));
  const uint64_t oldest = len == c.capacity ? c.head : 0;
  // oldest < capacity and len - e - count < capacity: the sum cannot overflow.
  return (oldest + (len - e - count)) % c.capacity;
}

Result<WindowPlacement, WindowFailure> place_counted_back(const RingCounters& c, uint64_t e,
                                                         uint64_t n, std::string_view back_key,
                                                         std::string_view count_key,
                                                         bool tell_oldest) {
  const uint64_t len = c.len;
  const std::optional<uint64_t> oldest =
      tell_oldest ? std::optional<uint64_t>(c.total_written - len) : std::nullopt;
  auto out_of_range = [&](std::string_view key, std::string_view what) {
    return fail(WindowFailure{WindowFailure::Kind::OutOfRange,
                              AppError(std::string(key) + std::string(what)), oldest});
  };
  if (n == 0) return WindowPlacement{c.total_written - std::min(e, len), 0, true};
  if (e > len) return out_of_range(back_key, " exceeds available samples");
  if (n > len) return out_of_range(count_key, " exceeds available samples");
  if (e + n > len) return out_of_range("requested window", " exceeds available samples");
  return WindowPlacement{c.total_written - e - n, n, true};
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
  const uint64_t e = end_back_samples;
  const uint64_t c = count_samples;
  auto out_of_range = [](AppError error) {
    return fail(WindowFailure{WindowFailure::Kind::OutOfRange, std::move(error)});
  };
  {
    auto guard = ring.lock();
    if (guard.poisoned()) return fail(unavailable());
    if (auto located = locate_window(guard->counters(), e, c); !located) {
      return out_of_range(std::move(located).error());
    }
  }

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

  // Every chunk is encoded straight from the ring into the body while the lock
  // is held for that chunk. The samples stay put only while the writer is shut
  // out, and copying them to a scratch list first to encode after the unlock
  // would cost a second pass over the window and a second window's worth of
  // memory; a chunk is kChunkSamples at most, so one hold stays short.

  // First chunk: the snapshot, the re-check and the choice of encoding share
  // the hold that copies it. A window reaching back to the oldest sample has
  // no slack at all, and the writer overwrites oldest first, so the counters
  // the window is located by must be the ones its first samples are copied
  // under. The first chunk is at most kChunkSamples wherever it starts.
  prefault(body, std::min(c, kChunkSamples) * out_bps);
  RingCounters snap;
  uint64_t start = 0;
  SliceFormat copy_format = format;
  uint64_t off = 0;
  {
    auto guard = ring.lock();
    if (guard.poisoned()) return fail(unavailable());
    snap = guard->counters();
    // The length only grows, so a window that passed above passes again.
    auto located = locate_window(snap, e, c);
    if (!located) return out_of_range(std::move(located).error());
    if (c == 0) return out;
    start = *located;
    copy_format = copy_format_for<S>(format, guard->peak_bound());
    const uint64_t n = std::min({kChunkSamples, c, snap.capacity - start});
    encode_span(copy_format, guard->samples() + start, n, body);
    off = n;
  }

  // The other chunks, oldest first, each in a hold of its own. The loop stops
  // early only when the writer has overtaken the window.
  while (off < c) {
    const uint64_t index = (start + off) % snap.capacity;
    const uint64_t n = std::min({kChunkSamples, c - off, snap.capacity - index});
    prefault(body + off * out_bps, n * out_bps);
    ring.yield_to_waiters();
    auto guard = ring.lock();
    if (guard.poisoned()) return fail(unavailable());
    if (writer_overtook(snap, guard->total_written(), e, c, off)) break;
    encode_span(copy_format, guard->samples() + index, n, body + off * out_bps);
    off += n;
  }

  if (off < c) {
    // The writer lapped the window before it was copied: cut it again from a
    // fresh snapshot, holding the lock for the whole copy this time.
    prefault(body, static_cast<size_t>(c) * out_bps);
    auto guard = ring.lock();
    if (guard.poisoned()) return fail(unavailable());
    auto located = locate_window(guard->counters(), e, c);
    if (!located) return out_of_range(std::move(located).error());
    encode_window(*guard, *located, c, format, out_bps, body);
  }
  return out;
}

#define AURALITH_INSTANTIATE(S)                                                                 \
  template Result<std::vector<S>> cut_window<S>(const Recorder<S>&, uint64_t, uint64_t);       \
  template Result<ByteBuffer, WindowFailure> read_window_bytes<S>(                             \
      SharedRecorder<S>&, uint64_t, uint64_t, SliceFormat, const StreamFormat&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
