// Costs of the archive (serve --archive), each against its target:
//  - archiving CPU at 48 kHz stereo, i16 (FLAC level 1) and f32 (WavPack
//    fast): "core_share" is the share of one core the archiver spends on a
//    real-time stream (target at most 1 %), per CPU second;
//  - disk bytes per hour of audio, against WAV ("wav_share"), on speech and
//    on silence;
//  - reading archived audio back (decoding a segment from a frame on), in
//    times real time (target at least 200);
//  - a catalogue lookup by time and by position among a year of 10-minute
//    segments (52 560 rows; target under 2 ms).
//
// Speech: espeak-ng reads a paragraph, resampled to 48 kHz by sox, on two
// channels 0.25 ms apart, each with a noise floor of about -70 dBFS, as
// flac_bench makes it (a microphone never gives digital silence between
// words). Float speech is the same samples scaled to -1..1.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "archive/segment_reader.h"
#include "archive/segment_series.h"
#include "archive/segment_writer.h"

namespace auralith {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;

constexpr const char* kParagraph =
    "The quarterly figures came in lower than we expected, mostly because two of the larger "
    "orders slipped into next month. Shipping costs went up again in March, and the warehouse "
    "in the north is still short of staff. On the other hand, returns are down by almost a "
    "third since we changed the packaging, and the support line answers most calls within two "
    "minutes now.";

struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/auralith-archive-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

std::vector<int16_t> make_speech() {
  std::vector<int16_t> out;
  const std::string& d = scratch().path;
  std::ofstream(d + "/text.txt") << kParagraph;
  const std::string cmd =
      "espeak-ng -v en -s 165 -w '" + d + "/speech.wav' -f '" + d + "/text.txt' && sox '" + d +
      "/speech.wav' -t raw -e signed -b 16 -L -r 48000 -c 1 '" + d + "/speech.raw'";
  if (std::system((cmd + " 2>/dev/null").c_str()) != 0) return out;
  std::ifstream in(d + "/speech.raw", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> mono(bytes.size() / 2);
  std::memcpy(mono.data(), bytes.data(), mono.size() * 2);
  uint32_t x = 1;
  auto noise = [&x] {
    int sum = 0;
    for (int i = 0; i < 4; ++i) {
      x = x * 1664525u + 1013904223u;
      sum += static_cast<int>(x >> 27) - 16;
    }
    return static_cast<int>(std::lround(sum * 10 / 18.5));
  };
  auto clamp = [](int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); };
  for (size_t i = 0; i < mono.size(); ++i) {
    out.push_back(clamp(mono[i] + noise()));
    out.push_back(clamp((i >= 12 ? mono[i - 12] : 0) + noise()));
  }
  return out;
}

enum Material { kSpeech, kSilence };

template <class S>
const std::vector<S>& material(int which) {
  static const std::vector<int16_t> speech = make_speech();
  static const std::vector<int16_t> silence(size_t{kRate} * kChannels * 20, 0);
  const std::vector<int16_t>& src = which == kSpeech ? speech : silence;
  if constexpr (std::is_same_v<S, int16_t>) {
    return src;
  } else {
    static std::vector<float> as_float[2];
    std::vector<float>& f = as_float[which];
    if (f.empty()) {
      for (int16_t v : src) f.push_back(static_cast<float>(v) / 32768.0f);
    }
    return f;
  }
}

template <class S>
StreamFormat format_of() {
  return {kRate, kChannels, SampleTraits<S>::format};
}

// One segment of the material, written and committed as the archiver does.
template <class S>
void BM_ArchiveSegment(benchmark::State& state) {
  const std::vector<S>& s = material<S>(static_cast<int>(state.range(0)));
  if (s.empty()) return state.SkipWithError("espeak-ng and sox are needed (install-deps --bench)");
  const std::string path = scratch().path + "/segment";
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto writer = SegmentWriter<S>::open(path, format_of<S>());
    if (!writer) return state.SkipWithError(writer.error().message().c_str());
    for (size_t at = 0; at < s.size(); at += 64 * 1024) {
      const size_t n = std::min<size_t>(64 * 1024, s.size() - at);
      if (!(*writer)->append(std::span<const S>(s.data() + at, n)).ok()) {
        return state.SkipWithError("append failed");
      }
    }
    auto written = (*writer)->commit();
    if (!written) return state.SkipWithError(written.error().message().c_str());
    bytes = written->bytes;
  }
  const double seconds = static_cast<double>(s.size()) / (kRate * kChannels);
  const double wav = 44.0 + static_cast<double>(s.size()) * sizeof(S);
  // The share of a core that keeps up with a live stream: CPU time per
  // audio second, from the rate of audio seconds per CPU second.
  state.counters["core_share"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_hour"] = static_cast<double>(bytes) * 3600.0 / seconds;
  state.counters["wav_share"] = static_cast<double>(bytes) / wav;
}
BENCHMARK(BM_ArchiveSegment<int16_t>)
    ->ArgName("material")
    ->Arg(kSpeech)
    ->Arg(kSilence)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveSegment<float>)
    ->ArgName("material")
    ->Arg(kSpeech)
    ->Arg(kSilence)
    ->Unit(benchmark::kMillisecond);

// Decoding a segment of speech from its middle to its end.
template <class S>
void BM_ReadArchived(benchmark::State& state) {
  const std::vector<S>& s = material<S>(kSpeech);
  if (s.empty()) return state.SkipWithError("espeak-ng and sox are needed (install-deps --bench)");
  const std::string path = scratch().path + "/read-segment";
  {
    auto writer = SegmentWriter<S>::open(path, format_of<S>());
    if (!writer || !(*writer)->append(std::span<const S>(s)).ok() || !(*writer)->commit()) {
      return state.SkipWithError("writing the segment failed");
    }
  }
  const uint64_t skip = s.size() / 2 / kChannels * kChannels;
  std::vector<S> out(64 * 1024);
  const std::string codec(segment_codec_word(segment_codec_for(format_of<S>())));
  for (auto _ : state) {
    auto reader = SegmentReader<S>::open(path, codec, format_of<S>(), skip);
    if (!reader) return state.SkipWithError(reader.error().message().c_str());
    for (;;) {
      auto n = (*reader)->read(std::span<S>(out));
      if (!n || *n == 0) break;
      benchmark::DoNotOptimize(out.data());
    }
  }
  const double seconds = static_cast<double>(s.size() - skip) / (kRate * kChannels);
  state.counters["times_real_time"] = benchmark::Counter(
      seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadArchived<int16_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadArchived<float>)->Unit(benchmark::kMillisecond);

constexpr int64_t kYearSegments = 365 * 24 * 6;
constexpr int64_t kSegmentNs = 600 * 1'000'000'000LL;
constexpr int64_t kSegmentSamples = 600LL * kRate * kChannels;
constexpr UnixNanos kYearStart = 1'767'225'600LL * 1'000'000'000LL;  // 2026-01-01

// A catalogue holding a year of 10-minute segments of one run.
Catalogue& year_catalogue() {
  static std::optional<Catalogue> catalogue = [] {
    const std::string dir = scratch().path + "/year";
    std::system(("mkdir -p '" + dir + "'").c_str());
    Result<Catalogue> c = Catalogue::open(dir, /*create=*/true);
    if (!c) return std::optional<Catalogue>();
    (void)c->begin_run(
        {0, kYearStart, format_of<int16_t>(), "mic:bench", std::nullopt, std::nullopt});
    (void)c->db().exec("BEGIN");
    auto insert = c->db().prepare(
        "INSERT INTO segments (run, first_position, samples, start_ns, end_ns, file, codec, bytes, "
        "checksum) VALUES (1, ?, ?, ?, ?, ?, 'flac', 1000000, 0)");
    for (int64_t i = 0; insert && i < kYearSegments; ++i) {
      insert->bind(1, i * kSegmentSamples)
          .bind(2, kSegmentSamples)
          .bind(3, kYearStart + i * kSegmentNs)
          .bind(4, kYearStart + (i + 1) * kSegmentNs)
          .bind(5, segment_stem(kYearStart + i * kSegmentNs) + ".flac");
      (void)insert->run();
    }
    (void)c->db().exec("COMMIT");
    return std::optional<Catalogue>(std::move(*c));
  }();
  return *catalogue;
}

void BM_CatalogueLookupByTime(benchmark::State& state) {
  Catalogue& c = year_catalogue();
  std::mt19937_64 random(1);
  for (auto _ : state) {
    const UnixNanos t = kYearStart + static_cast<int64_t>(random() % (kYearSegments * kSegmentNs));
    auto found = c.segments_between(t, t + 1);
    if (!found || found->size() != 1) return state.SkipWithError("lookup failed");
  }
}
BENCHMARK(BM_CatalogueLookupByTime)->Unit(benchmark::kMicrosecond);

void BM_CatalogueLookupByPosition(benchmark::State& state) {
  Catalogue& c = year_catalogue();
  std::mt19937_64 random(2);
  for (auto _ : state) {
    const uint64_t p = random() % static_cast<uint64_t>(kYearSegments * kSegmentSamples);
    auto found = c.segments_at(1, p, p + 1);
    if (!found || found->size() != 1) return state.SkipWithError("lookup failed");
  }
}
BENCHMARK(BM_CatalogueLookupByPosition)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace auralith
BENCHMARK_MAIN();
