// FLAC and RF64 costs, each beside the baseline it is judged against:
//  - FLAC encoding speed (times real time) and size (percent of the WAV
//    bytes) at levels 0 to 8, on recorded speech and on silence: what the
//    fixed level of every stream we write (kFlacCompressionLevel) buys;
//  - the FLAC /read stream and the FLAC final save at that level vs the WAV
//    /read stream and the WAV final save of the same audio;
//  - the final save of a ring past 4 GiB (RF64) vs one just below (RIFF).
//
// Speech: espeak-ng reads a paragraph at 22 050 Hz, sox resamples it to
// 48 kHz, and the stereo "recording" is that signal on the left, the same
// 0.25 ms later on the right (two microphones a few centimetres apart), each
// with its own noise floor: about -70 dBFS ("speech", a laptop or headset
// microphone) or -90 dBFS ("quiet_speech", a quiet studio chain). Synthetic
// speech has digital silence between words, which no microphone gives;
// without a noise floor FLAC would look far better than it is on a real
// recording. Speeds are per CPU second (the benchmark library's rates), so
// other load on the machine does not count against them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <FLAC/stream_encoder.h>
#include <unistd.h>

#include "codec/flac.h"
#include "readers/export.h"
#include "readers/flac_window_stream.h"
#include "readers/window_stream.h"
#include "ring/recorder.h"

namespace auralith {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;

constexpr const char* kParagraph =
    "The quarterly figures came in lower than we expected, mostly because two of the larger "
    "orders slipped into next month. Shipping costs went up again in March, and the warehouse "
    "in the north is still short of staff. On the other hand, returns are down by almost a "
    "third since we changed the packaging, and the support line answers most calls within two "
    "minutes now. I would like everyone to look at the draft plan before Thursday, so that we "
    "can agree on the budget for the autumn campaign. If you have questions about the numbers, "
    "send them to me today or tomorrow, and I will collect the answers in one document. Thank "
    "you all for the extra hours over the last few weeks; it did not go unnoticed.";

// A scratch directory for the generated files, removed at exit.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/auralith-flac-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

std::vector<int16_t> read_s16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// The stereo speech recording described above, interleaved, with a noise
// floor of `noise_sigma` LSB RMS (10: about -70 dBFS, a laptop or headset
// microphone; 1: about -90 dBFS, a quiet studio chain); empty when espeak-ng
// or sox is missing (scripts/install-deps --bench).
std::vector<int16_t> make_speech(int noise_sigma, bool dual_mono = false) {
  std::vector<int16_t> out;
  ScratchDir dir;
  if (dir.path.empty()) return out;
  std::ofstream(dir.path + "/text.txt") << kParagraph;
  const std::string cmd = "espeak-ng -v en -s 165 -w '" + dir.path + "/speech.wav' -f '" +
                          dir.path + "/text.txt' && sox '" + dir.path + "/speech.wav' -t raw " +
                          "-e signed -b 16 -L -r 48000 -c 1 '" + dir.path + "/speech.raw'";
  if (std::system((cmd + " 2>/dev/null").c_str()) != 0) return out;
  const std::vector<int16_t> mono = read_s16(dir.path + "/speech.raw");
  constexpr size_t kDelay = 12;  // 0.25 ms at 48 kHz
  uint32_t x = 1;
  auto noise = [&x, noise_sigma] {
    // Sum of four uniform values in -16 .. 15: near-Gaussian, sigma about 18.
    int sum = 0;
    for (int i = 0; i < 4; ++i) {
      x = x * 1664525u + 1013904223u;
      sum += static_cast<int>(x >> 27) - 16;
    }
    return static_cast<int>(std::lround(sum * noise_sigma / 18.5));
  };
  auto clamp = [](int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); };
  out.reserve(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) {
    out.push_back(clamp(mono[i] + noise()));
    out.push_back(dual_mono ? out.back() : clamp((i >= kDelay ? mono[i - kDelay] : 0) + noise()));
  }
  return out;
}

const std::vector<int16_t>& silence() {
  static const std::vector<int16_t> samples(size_t{kRate} * kChannels * 60, 0);
  return samples;
}

// kDualMono: "speech" from a mono microphone that the device hands over as
// two identical channels, as many USB microphones do.
enum Material { kSpeech, kQuietSpeech, kDualMono, kSilence };

const std::vector<int16_t>& material(int which) {
  static const std::vector<int16_t> speech = make_speech(10);
  static const std::vector<int16_t> quiet_speech = make_speech(1);
  static const std::vector<int16_t> dual_mono = make_speech(10, true);
  switch (which) {
    case kSpeech:
      return speech;
    case kQuietSpeech:
      return quiet_speech;
    case kDualMono:
      return dual_mono;
    default:
      return silence();
  }
}

double audio_seconds(const std::vector<int16_t>& s) {
  return static_cast<double>(s.size() / kChannels) / kRate;
}

uint64_t wav_bytes(const std::vector<int16_t>& s) { return 44 + s.size() * 2; }

// Audio seconds encoded per second of wall time.
benchmark::Counter times_real_time(double seconds) {
  return benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void set_counters(benchmark::State& state, const std::vector<int16_t>& s, uint64_t bytes) {
  state.counters["x_realtime"] = times_real_time(audio_seconds(s));
  state.counters["pct_of_wav"] = 100.0 * static_cast<double>(bytes) / wav_bytes(s);
  state.counters["audio_s"] = audio_seconds(s);
}

FLAC__StreamEncoderWriteStatus count_bytes(const FLAC__StreamEncoder*, const FLAC__byte[],
                                           size_t bytes, uint32_t, uint32_t, void* total) {
  *static_cast<uint64_t*>(total) += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// libFLAC at the level in the argument, set up as FlacEncoder sets it up (16
// bits, the sample count up front, 32 Ki samples widened per call).
void BM_FlacLevel(benchmark::State& state, Material m) {
  const std::vector<int16_t>& s = material(m);
  if (s.empty()) return state.SkipWithError("espeak-ng and sox are needed (install-deps --bench)");
  const auto level = static_cast<unsigned>(state.range(0));
  std::vector<int32_t> pcm(1 << 15);
  uint64_t total = 0;
  for (auto _ : state) {
    total = 0;
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, kChannels);
    FLAC__stream_encoder_set_bits_per_sample(e, 16);
    FLAC__stream_encoder_set_sample_rate(e, kRate);
    FLAC__stream_encoder_set_compression_level(e, level);
    FLAC__stream_encoder_set_total_samples_estimate(e, s.size() / kChannels);
    FLAC__stream_encoder_init_stream(e, count_bytes, nullptr, nullptr, nullptr, &total);
    for (size_t off = 0; off < s.size(); off += pcm.size()) {
      const size_t n = std::min(pcm.size(), s.size() - off);
      for (size_t i = 0; i < n; ++i) pcm[i] = s[off + i];
      FLAC__stream_encoder_process_interleaved(e, pcm.data(), static_cast<uint32_t>(n / kChannels));
    }
    FLAC__stream_encoder_finish(e);
    FLAC__stream_encoder_delete(e);
  }
  set_counters(state, s, total);
}

void levels(benchmark::internal::Benchmark* b) {
  b->ArgName("level")->Unit(benchmark::kMillisecond);
  for (int level : {0, 1, 2, 3, 5, 8}) b->Arg(level);
}
BENCHMARK_CAPTURE(BM_FlacLevel, speech, kSpeech)->Apply(levels);
BENCHMARK_CAPTURE(BM_FlacLevel, quiet_speech, kQuietSpeech)->Apply(levels);
BENCHMARK_CAPTURE(BM_FlacLevel, dual_mono_speech, kDualMono)->Apply(levels);
BENCHMARK_CAPTURE(BM_FlacLevel, silence, kSilence)->Apply(levels);

// A ring holding exactly the material, for the product paths.
SharedRecorderPtr<int16_t> ring_of(const std::vector<int16_t>& s) {
  auto ring = make_shared_recorder<int16_t>(s.size());
  ring->lock()->push_slice(s);
  return ring;
}

// The whole material through GET /read's stream, pulled to its end as a fast
// client would: FLAC at the level every stream uses, and WAV as the baseline.
void BM_ReadStream(benchmark::State& state, SliceFormat format, Material m) {
  const std::vector<int16_t>& s = material(m);
  if (s.empty()) return state.SkipWithError("espeak-ng and sox are needed (install-deps --bench)");
  auto ring = ring_of(s);
  const WindowStreamPlan plan{0,     s.size(),  format,
                              kRate, kChannels, uint64_t{kRate} * kChannels * 10};
  uint64_t total = 0;
  for (auto _ : state) {
    std::unique_ptr<BodySource> stream;
    if (format == SliceFormat::Flac) {
      stream = std::move(FlacWindowStream<int16_t>::open(ring, plan)).value();
    } else {
      stream = std::move(WindowStream<int16_t>::open(ring, plan)).value();
    }
    total = 0;
    for (;;) {
      auto piece = stream->next();
      if (!piece.ok()) return state.SkipWithError(piece.error().message().c_str());
      if (piece->empty()) break;
      total += piece->size();
      benchmark::DoNotOptimize(piece->data());
    }
  }
  set_counters(state, s, total);
}
BENCHMARK_CAPTURE(BM_ReadStream, flac_speech, SliceFormat::Flac, kSpeech)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadStream, baseline_wav_speech, SliceFormat::Wav, kSpeech)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadStream, flac_silence, SliceFormat::Flac, kSilence)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadStream, baseline_wav_silence, SliceFormat::Wav, kSilence)
    ->Unit(benchmark::kMillisecond);

// tmpfs, so the figure is the program's cost and not the disk's.
std::string bench_path(const char* ext) {
  const char* dir = std::getenv("AURALITH_BENCH_DIR");
  std::string base = dir != nullptr ? dir : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  return base + "/auralith-flac-bench-" + std::to_string(::getpid()) + ext;
}

// The final save of a ring holding the material, to a .flac and to a .wav path.
void BM_FinalSave(benchmark::State& state, const char* ext, Material m) {
  const std::vector<int16_t>& s = material(m);
  if (s.empty()) return state.SkipWithError("espeak-ng and sox are needed (install-deps --bench)");
  Recorder<int16_t> ring(s.size());
  ring.push_slice(s);
  const std::string path = bench_path(ext);
  uint64_t bytes = 0;
  for (auto _ : state) {
    Status saved = write_full_ring(ring, path, {kRate, kChannels, SampleFormat::I16});
    if (!saved.ok()) return state.SkipWithError(saved.error().message().c_str());
    state.PauseTiming();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    bytes = static_cast<uint64_t>(in.tellg());
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  set_counters(state, s, bytes);
}
BENCHMARK_CAPTURE(BM_FinalSave, flac_speech, ".flac", kSpeech)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FinalSave, baseline_wav_speech, ".wav", kSpeech)
    ->Unit(benchmark::kMillisecond);

// ---- RF64: the final save of a stereo i16 ring just past 4 GiB of samples
// against one just below, each to a fresh file in tmpfs (4.3 GB there for a
// moment; AURALITH_BENCH_DIR picks another place). The rings are untouched
// zero pages marked as recorded: they cost no memory, and reading them is as
// cheap for both forms.

void BM_ExportRf64(benchmark::State& state) {
  const bool past = state.range(0) != 0;
  const uint64_t capacity = past ? (uint64_t{1} << 31) + 4096 : (uint64_t{1} << 31) - 4096;
  Recorder<int16_t> ring(capacity);
  testing::set_stored(ring, 0, capacity);
  const std::string path = bench_path(".wav");
  // One save first, untimed: the first few GB a process puts in tmpfs cost
  // more than later ones, which would count against whichever row runs first.
  if (Status warm = write_full_wav(ring, path, {kRate, kChannels, SampleFormat::I16}); !warm.ok()) {
    return state.SkipWithError(warm.error().message().c_str());
  }
  ::unlink(path.c_str());
  for (auto _ : state) {
    Status saved = write_full_wav(ring, path, {kRate, kChannels, SampleFormat::I16});
    if (!saved.ok()) return state.SkipWithError(saved.error().message().c_str());
    state.PauseTiming();
    std::ifstream in(path, std::ios::binary);
    char tag[4] = {};
    in.read(tag, 4);
    if (std::string(tag, 4) != (past ? "RF64" : "RIFF")) state.SkipWithError("unexpected form");
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.counters["GB"] = capacity * 2 / 1e9;
  state.counters["GB_per_s"] =
      benchmark::Counter(capacity * 2 / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ExportRf64)
    ->ArgName("rf64")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_ExportRf64)
    ->Name("BM_ExportRf64Baseline_PlainRiff")
    ->ArgName("rf64")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace auralith

BENCHMARK_MAIN();
