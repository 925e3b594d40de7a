// Costs of the archive (serve --archive), each against its target:
//  - archiving CPU at 48 kHz stereo, i16 (FLAC level 1) and f32 (WavPack
//    fast): "core_share" is the share of one core the archiver spends on a
//    real-time stream (target at most 1 %), per CPU second;
//  - disk bytes per hour of audio, against WAV ("wav_share"), on speech and
//    on silence;
//  - reading archived audio back (decoding a segment from a frame on), in
//    times real time (target at least 200);
//  - a catalogue lookup by time and by position among a year of 10-minute
//    segments (52 560 rows; target under 2 ms);
//  - closing one segment (sealed, its row committed durably, renamed into place),
//    with the catalogue's log synced at each commit and without;
//  - through the built program's HTTP API, on the fake capture device, over
//    a day of 10-minute segments archived by an earlier run: GET /peaks over
//    the day (target under 100 ms; it reads the catalogue and the segments'
//    summaries, no audio) and GET /read by clock of one archived hour of
//    speech (FLAC segments; target at least 200 times real time), timed by
//    the wall clock, since the work is the service's.
//
// Speech: espeak-ng reads a paragraph, resampled to 48 kHz by sox, on two
// channels 0.25 ms apart, each with a noise floor of about -70 dBFS, as
// flac_bench makes it (a microphone never gives digital silence between
// words). Float speech is the same samples scaled to -1..1.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/catalogue.h"
#include "archive/segment_peaks.h"
#include "archive/segment_reader.h"
#include "archive/segment_series.h"
#include "archive/segment_writer.h"
#include "fixtures/fake_alsa.h"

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

// One segment closed as the archiver closes it: sealed, its row committed,
// renamed into place. The wall time, since what it adds is waiting for the
// disk: arg 1 is the catalogue as the archiver opens it (synchronous=FULL,
// the log synced at each commit), arg 0 with synchronous=NORMAL (the log
// synced only at checkpoints), for the cost of the one against the other.
void BM_SegmentClose(benchmark::State& state) {
  const std::string dir = scratch().path + "/close-" + std::to_string(state.range(0));
  std::system(("mkdir -p '" + dir + "'").c_str());
  Result<Catalogue> c = Catalogue::open(dir, /*create=*/true);
  if (!c) return state.SkipWithError(c.error().message().c_str());
  if (state.range(0) == 0 && !c->db().exec("PRAGMA synchronous=NORMAL")) {
    return state.SkipWithError("no pragma");
  }
  Result<int64_t> run =
      c->begin_run({0, kYearStart, format_of<int16_t>(), "mic:bench", std::nullopt, std::nullopt});
  if (!run) return state.SkipWithError(run.error().message().c_str());
  // A second of the speech: the encoding is a small part of the close.
  const std::vector<int16_t>& speech = material<int16_t>(kSpeech);
  const size_t n = std::min<size_t>(speech.size(), size_t{kRate} * kChannels);
  if (n == 0) return state.SkipWithError("espeak-ng and sox are needed (install-deps --bench)");
  SegmentSeries<int16_t> series(*c, dir, format_of<int16_t>(), *run, n, nullptr);
  uint64_t position = 0;
  UnixNanos t = kYearStart;
  for (auto _ : state) {
    // The append fills the segment, which closes it.
    if (!series.append(position, t, t + kNanosPerSecond,
                       std::span<const int16_t>(speech.data(), n))) {
      return state.SkipWithError("close failed");
    }
    position += n;
    t += kNanosPerSecond;
  }
}
BENCHMARK(BM_SegmentClose)
    ->ArgName("full_sync")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ----- through the service -----

constexpr int64_t kDaySegments = 24 * 6;
constexpr int64_t kHourSegments = 6;

// GET `target` from 127.0.0.1:`port`: the status code and the body's bytes
// (read and dropped), or status 0 when the service cannot be reached.
struct Got {
  int status = 0;
  uint64_t bytes = 0;
  std::string head;
};
Got http_get(uint16_t port, const std::string& target) {
  Got out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return out;
  }
  std::vector<char> buffer(1 << 20);
  bool in_body = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      out.bytes += static_cast<uint64_t>(n);
      continue;
    }
    out.head.append(buffer.data(), static_cast<size_t>(n));
    const size_t end = out.head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    in_body = true;
    out.bytes = out.head.size() - end - 4;
    out.head.resize(end);
  }
  ::close(fd);
  if (out.head.size() > 12) out.status = std::atoi(out.head.c_str() + 9);
  return out;
}

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string time_text(UnixNanos t) {
  return std::to_string(t / kNanosPerSecond) + "." + [&] {
    std::string f = std::to_string(t % kNanosPerSecond);
    return std::string(9 - f.size(), '0') + f;
  }();
}

// A day archived by an earlier run (two days ago), served by the built
// program on the fake device with a three-second ring. The first hour's
// segments are real FLAC files of looped speech; the day's other rows have
// the first segment's summary and no file, since an overview reads none.
class ServedArchive {
 public:
  static ServedArchive& get() {
    static ServedArchive served;
    return served;
  }
  ~ServedArchive() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  UnixNanos day_start() const { return day_start_; }

 private:
  ServedArchive() {
    const std::vector<int16_t>& speech = material<int16_t>(kSpeech);
    if (speech.empty()) {
      error_ = "espeak-ng and sox are needed (install-deps --bench)";
      return;
    }
    const std::string dir = scratch().path + "/served";
    std::system(("mkdir -p '" + dir + "/archive'").c_str());
    const std::string archive = dir + "/archive";
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    day_start_ = (std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() /
                      (86400 * kNanosPerSecond) -
                  2) *
                 86400 * kNanosPerSecond;
    if (!(error_ = write_day(archive)).empty()) return;
    const std::string alsa = test::write_fake_alsa_config(
        {test::FakeDevice::fixed("S16_LE", kRate, kChannels), {}}, dir + "/fake.conf");
    port_ = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("ALSA_CONFIG_PATH", alsa.c_str(), 1);
      ::setenv("HOME", dir.c_str(), 1);
      if (std::freopen("/dev/null", "w", stderr) == nullptr ||
          std::freopen("/dev/null", "w", stdout) == nullptr) {
        _exit(127);
      }
      ::execl(AURALITH_BINARY, AURALITH_BINARY, "serve", "--headless", "--listen", listen.c_str(),
              "--ring-minutes", "0.05", "--archive", archive.c_str(), "--run-seconds", "3600",
              static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (http_get(port_, "/status").status != 200) {
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "the service did not answer";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string write_day(const std::string& dir) {
    const StreamFormat format = format_of<int16_t>();
    Result<Catalogue> catalogue = Catalogue::open(dir, /*create=*/true);
    if (!catalogue) return catalogue.error().message();
    Result<int64_t> run =
        catalogue->begin_run({0, day_start_, format, "mic:bench", std::nullopt, std::nullopt});
    if (!run) return run.error().message();
    const std::vector<int16_t>& speech = material<int16_t>(kSpeech);
    const uint64_t per_segment = segment_samples_for(format, 600);
    auto time_of = [&](uint64_t p) {
      return day_start_ + static_cast<UnixNanos>(p / kChannels * kNanosPerSecond / kRate);
    };
    {
      SegmentSeries<int16_t> series(*catalogue, dir, format, *run, per_segment, nullptr);
      const uint64_t hour = per_segment * kHourSegments;
      for (uint64_t p = 0; p < hour;) {
        const uint64_t from = p % speech.size();
        const uint64_t n =
            std::min({uint64_t{64 * 1024}, series.room(), speech.size() - from, hour - p});
        if (!series.append(p, time_of(p), time_of(p + n),
                           std::span<const int16_t>(speech.data() + from, n))) {
          return "archiving the hour failed";
        }
        p += n;
      }
      if (!series.close()) return "archiving the hour failed";
    }
    Result<std::vector<SegmentRecord>> real = catalogue->all_segments();
    if (!real || real->size() != static_cast<size_t>(kHourSegments))
      return "the hour is not six segments";
    const std::optional<SegmentPeaks> summary = read_segment_peaks(dir, real->front().file);
    if (!summary) return "the first segment has no summary";
    for (int64_t i = kHourSegments; i < kDaySegments; ++i) {
      SegmentRecord r = real->front();
      r.first_position = static_cast<uint64_t>(i) * per_segment;
      r.start = time_of(r.first_position);
      r.end = time_of(r.first_position + per_segment);
      r.file = segment_stem(r.start) + ".flac";
      if (!write_segment_peaks(dir, r.file, *summary) || !catalogue->add_segment(r, {}, {})) {
        return "cataloguing the day failed";
      }
    }
    if (!catalogue->end_run(*run, time_of(per_segment * kDaySegments))) return "ending the run";
    return "";
  }

  std::string error_;
  UnixNanos day_start_ = 0;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

void BM_ServedPeaksOverADay(benchmark::State& state) {
  ServedArchive& served = ServedArchive::get();
  if (!served.error().empty()) return state.SkipWithError(served.error().c_str());
  const std::string target = "/peaks?points=2000&from=" + time_text(served.day_start()) +
                             "&to=" + time_text(served.day_start() + 86400 * kNanosPerSecond);
  for (auto _ : state) {
    const Got got = http_get(served.port(), target);
    if (got.status != 200) return state.SkipWithError(("/peaks: " + got.head).c_str());
  }
}
BENCHMARK(BM_ServedPeaksOverADay)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ServedReadHourByClock(benchmark::State& state) {
  ServedArchive& served = ServedArchive::get();
  if (!served.error().empty()) return state.SkipWithError(served.error().c_str());
  const std::string format = state.range(0) == 0 ? "raw" : "flac";
  const std::string target = "/read?format=" + format + "&from=" + time_text(served.day_start()) +
                             "&to=" + time_text(served.day_start() + 3600 * kNanosPerSecond);
  uint64_t bytes = 0;
  for (auto _ : state) {
    const Got got = http_get(served.port(), target);
    if (got.status != 200) return state.SkipWithError(("/read: " + got.head).c_str());
    bytes = got.bytes;
  }
  if (format == "raw" && bytes != uint64_t{3600} * kRate * kChannels * 2) {
    return state.SkipWithError("the hour came back short");
  }
  state.SetLabel(format);
  state.counters["times_real_time"] = benchmark::Counter(
      3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ServedReadHourByClock)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace auralith
BENCHMARK_MAIN();
