// Live streams through the built program: GET /stream and `auralith tail`
// against the built `auralith serve` recording the fake ALSA device's
// counter signal (interleaved sample k holds k, wrapping in 16 bits), on a
// ring of 3 s so that every stream here outlasts the ring: the bytes say
// exactly which samples arrived, and when.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/status_command.h"
#include "fixtures/fake_alsa.h"
#include "support/ogg_opus_pages.h"
#include "support/run_program.h"
#include "test_support.h"

namespace auralith {
namespace {

using Clock = std::chrono::steady_clock;
using testing::read_file;
using testing::TempDir;

constexpr uint64_t kRate = 48000;
constexpr uint64_t kChannels = 2;
constexpr uint64_t kSamplesPerSecond = kRate * kChannels;
constexpr uint64_t kBytesPerSecond = kSamplesPerSecond * 2;
constexpr const char* kRingMinutes = "0.05";  // 3 s
constexpr uint64_t kRingSamples = 3 * kSamplesPerSecond;
constexpr auto kPatience = std::chrono::seconds(60);

// `serve --headless` on the fake device with a 3 s ring, its log in a file,
// stopped with SIGTERM at the end.
class ServeProcess {
 public:
  explicit ServeProcess(const TempDir& dir) : port_(testing::free_port()), log_(dir / "serve.log") {
    const std::string config = test::write_fake_alsa_config(
        {test::FakeDevice::fixed("S16_LE", kRate, kChannels), {}}, dir / "fake.conf");
    testing::RunOptions o;
    o.args = {"serve",          "--headless", "--listen", "127.0.0.1:" + std::to_string(port_),
              "--ring-minutes", kRingMinutes};
    o.env = {"ALSA_CONFIG_PATH=" + config, "HOME=" + dir.path().string()};
    o.cwd = dir.path();
    o.err_file = log_;
    o.new_session = true;
    pid_ = testing::start_program(o);
  }
  ~ServeProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return read_file(log_); }

  // Whether the service recorded at least `samples` in time.
  bool wait_for_total(uint64_t samples) const {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      Result<StatusPayload> s = fetch_status(base_url());
      if (s.ok() && s->total_written >= samples) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  uint16_t port_;
  std::string log_;
  pid_t pid_ = -1;
};

std::vector<int16_t> samples_of(std::string_view bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

int16_t counter_at(uint64_t position) { return static_cast<int16_t>(position & 0xffff); }

// Where `s` is not the counter from `start` on: the first such index, or
// s.size() when all of it is.
size_t first_wrong(const std::vector<int16_t>& s, uint64_t start) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != counter_at(start + i)) return i;
  }
  return s.size();
}

// One GET /stream on a plain socket: the head, then the body bytes as they
// come, unchunked for HTTP/1.1.
class StreamClient {
 public:
  StreamClient(uint16_t port, const std::string& target, bool http10 = false,
               int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string request = "GET " + target + (http10 ? " HTTP/1.0" : " HTTP/1.1") +
                                "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
    while (raw_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return;
    }
    const size_t end = raw_.find("\r\n\r\n");
    head_ = raw_.substr(0, end + 2);
    raw_.erase(0, end + 4);
    chunked_ = header("Transfer-Encoding") == "chunked";
  }
  ~StreamClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  const std::string& head() const { return head_; }
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head_.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head_.substr(from, head_.find("\r\n", from) - from);
  }

  // Up to `n` more body bytes; fewer once the body ended (cut short or
  // closed). At most `at_once` bytes are taken from the socket per read.
  std::string take(size_t n, size_t at_once = 64 * 1024) {
    std::string out;
    while (out.size() < n && !ended_) {
      if (chunked_ && chunk_left_ == 0) {
        if (!next_chunk()) break;
        continue;
      }
      if (raw_.empty() && !fill(at_once)) break;
      size_t k = std::min({n - out.size(), raw_.size()});
      if (chunked_) k = std::min<size_t>(k, chunk_left_);
      out.append(raw_, 0, k);
      raw_.erase(0, k);
      if (chunked_) chunk_left_ -= k;
    }
    return out;
  }

  // Whether the body ended with its last chunk (a whole body), as opposed
  // to the connection closing in the middle.
  bool ended_whole() const { return whole_; }
  bool ended() const { return ended_; }

 private:
  bool fill(size_t at_once = 64 * 1024) {
    char buffer[64 * 1024];
    const ssize_t n = ::recv(fd_, buffer, std::min(at_once, sizeof buffer), 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Reads the next chunk's size line (after the previous chunk's CRLF).
  bool next_chunk() {
    for (;;) {
      if (skip_crlf_ && raw_.size() >= 2) {
        raw_.erase(0, 2);
        skip_crlf_ = false;
      }
      const size_t eol = raw_.find("\r\n");
      if (!skip_crlf_ && eol != std::string::npos) {
        chunk_left_ = std::stoull(raw_.substr(0, eol), nullptr, 16);
        raw_.erase(0, eol + 2);
        skip_crlf_ = true;
        if (chunk_left_ == 0) {
          whole_ = ended_ = true;
          return false;
        }
        return true;
      }
      if (!fill()) return false;
    }
  }

  int fd_ = -1;
  std::string raw_;
  std::string head_;
  bool chunked_ = false;
  bool skip_crlf_ = false;
  uint64_t chunk_left_ = 0;
  bool whole_ = false;
  bool ended_ = false;
};

class StreamProgram : public ::testing::Test {
 protected:
  TempDir dir;
  ServeProcess serve{dir};
};

// Two seconds back from the head, then live: 6 s of audio are the counter
// from the stated start, across two turns of the 3 s ring, and the 4 s
// after the catch-up come no faster than they are recorded.
TEST_F(StreamProgram, FromSecondsAgoTheCounterArrivesCaughtUpThenLiveAcrossTheWrap) {
  ASSERT_TRUE(serve.wait_for_total(kRingSamples + kSamplesPerSecond));
  StreamClient client(serve.port(), "/stream?seconds_ago=2&format=raw");
  const auto t0 = Clock::now();
  ASSERT_EQ(client.head().substr(0, 15), "HTTP/1.1 200 OK") << client.head();
  EXPECT_EQ(client.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(client.header("Transfer-Encoding"), "chunked");
  EXPECT_NE(client.header("Auralith-Start-Time"), "");
  const uint64_t start = std::stoull(client.header("Auralith-Start"));
  EXPECT_EQ(start % kChannels, 0u);

  const std::string caught_up = client.take(2 * kBytesPerSecond);
  const double catch_up = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string live = client.take(4 * kBytesPerSecond);
  const double all = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<int16_t> s = samples_of(caught_up + live);
  ASSERT_EQ(s.size(), 6 * kSamplesPerSecond);
  EXPECT_EQ(first_wrong(s, start), s.size()) << "from position " << start;
  // The last of it was recorded about 4 s after the head was sent (a
  // period's slack); the deadline only catches a stream that stalls.
  EXPECT_GE(all, 3.5);
  EXPECT_LT(all, 40.0);
  EXPECT_LT(catch_up, all);
}

// HTTP/1.0: no chunks, the body runs to the close; WAV with both sizes
// open-ended, then the counter from the newest sample on.
TEST_F(StreamProgram, WavOverHttp10IsOpenEndedAndCloseDelimited) {
  ASSERT_TRUE(serve.wait_for_total(kSamplesPerSecond));
  StreamClient client(serve.port(), "/stream?format=wav", /*http10=*/true);
  ASSERT_EQ(client.head().substr(0, 15), "HTTP/1.0 200 OK") << client.head();
  EXPECT_EQ(client.header("Content-Type"), "audio/wav");
  EXPECT_EQ(client.header("Content-Length"), "");
  EXPECT_EQ(client.header("Transfer-Encoding"), "");
  const uint64_t start = std::stoull(client.header("Auralith-Start"));
  const std::string header = client.take(44);
  ASSERT_EQ(header.size(), 44u);
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  EXPECT_EQ(header.substr(4, 4), std::string(4, '\xff'));
  EXPECT_EQ(header.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(header.substr(36, 4), "data");
  EXPECT_EQ(header.substr(40, 4), std::string(4, '\xff'));
  std::vector<int16_t> s = samples_of(client.take(kBytesPerSecond / 2));
  ASSERT_EQ(s.size(), kSamplesPerSecond / 2);
  EXPECT_EQ(first_wrong(s, start), s.size());
}

// FLAC without a total, decoded by the reference decoder: the exact counter.
TEST_F(StreamProgram, FlacDecodesToTheCounterFromItsStart) {
  ASSERT_TRUE(serve.wait_for_total(2 * kSamplesPerSecond));
  std::string flac;
  uint64_t start = 0;
  {
    StreamClient client(serve.port(), "/stream?seconds_ago=1&format=flac");
    ASSERT_EQ(client.header("Content-Type"), "audio/flac") << client.head();
    start = std::stoull(client.header("Auralith-Start"));
    flac = client.take(40 * 1024);
  }
  ASSERT_EQ(flac.substr(0, 4), "fLaC");
  { std::ofstream(dir / "s.flac", std::ios::binary) << flac; }
  // The stream is taken mid-frame: the decoder goes on past the cut
  // frame (-F) and keeps the whole ones.
  testing::RunResult r = testing::run_program(
      {.args = {"-d", "-s", "-f", "-F", "--force-raw-format", "--endian=little", "--sign=signed",
                "-o", dir / "s.raw", dir / "s.flac"},
       .program = "/usr/bin/flac"});
  std::vector<int16_t> s = samples_of(read_file(dir / "s.raw"));
  EXPECT_GE(s.size(), kSamplesPerSecond / 2) << r.err;
  EXPECT_EQ(s.size() % kChannels, 0u);
  EXPECT_EQ(first_wrong(s, start), s.size());
}

// Ogg Opus from a stated position, read until its whole pages hold 3 s of
// audio (1 s caught up, then live): the reference decoder gives back exactly
// as many samples as the last page's granule position less the pre-skip,
// and that is the 3 s asked for, give or take the last page (at most a
// tenth of a second of 20 ms frames) and the few bytes read past it.
TEST_F(StreamProgram, OpusDecodesWithOpusdecToTheLengthAsked) {
  ASSERT_TRUE(serve.wait_for_total(2 * kSamplesPerSecond));
  Result<StatusPayload> status = fetch_status(serve.base_url());
  ASSERT_TRUE(status.ok());
  const uint64_t start = (status->total_written - kSamplesPerSecond) / kChannels * kChannels;
  StreamClient client(serve.port(),
                      "/stream?start=" + std::to_string(start) + "&format=opus&bitrate=32000");
  ASSERT_EQ(client.head().substr(0, 15), "HTTP/1.1 200 OK") << client.head();
  EXPECT_EQ(client.header("Content-Type"), "audio/ogg");
  EXPECT_EQ(client.header("Auralith-Start"), std::to_string(start));
  EXPECT_NE(client.header("Auralith-Start-Time"), "");

  constexpr int64_t kAsked = 3 * 48000;
  std::string ogg;
  std::optional<testing::OggOpusPages> pages;
  for (auto until = Clock::now() + kPatience;
       Clock::now() < until && !client.ended() && !(pages && pages->decoded_frames() >= kAsked);) {
    ogg += client.take(256, 256);
    pages = testing::read_ogg_opus_pages(ogg);
  }
  ASSERT_TRUE(pages) << "no Opus header in " << ogg.size() << " bytes";
  ASSERT_GE(pages->decoded_frames(), kAsked);
  EXPECT_LT(pages->decoded_frames(), kAsked + 48000 / 5);
  EXPECT_EQ(pages->channels, 2);
  EXPECT_EQ(pages->input_rate, kRate);
  ogg.resize(pages->whole_bytes);
  { std::ofstream(dir / "s.opus", std::ios::binary) << ogg; }
  testing::RunResult r =
      testing::run_program({.args = {"--quiet", "--rate", "48000", dir / "s.opus", dir / "s.raw"},
                            .program = "/usr/bin/opusdec"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "s.raw").size(), static_cast<size_t>(pages->decoded_frames()) * 2 * 2);
}

// A client that reads far slower than the audio comes is lapped by the 3 s
// ring: its body is cut short (no last chunk) after nothing but the counter,
// and the service says so in its log.
TEST_F(StreamProgram, ASlowReaderLappedByTheRingHasItsBodyEndedAndLogged) {
  ASSERT_TRUE(serve.wait_for_total(kSamplesPerSecond));
  StreamClient client(serve.port(), "/stream?format=raw", false, /*receive_buffer=*/4096);
  ASSERT_EQ(client.head().substr(0, 15), "HTTP/1.1 200 OK") << client.head();
  const uint64_t start = std::stoull(client.header("Auralith-Start"));
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!client.ended() && Clock::now() < deadline) {
    got += client.take(1024, 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(client.ended()) << "the stream was not ended";
  EXPECT_FALSE(client.ended_whole());
  std::vector<int16_t> s = samples_of(got);
  EXPECT_EQ(first_wrong(s, start), s.size());
  const std::string line = "stream from position " + std::to_string(start) +
                           " ended: stream overtaken by the recorder at position ";
  std::string log;
  for (auto until = Clock::now() + kPatience; Clock::now() < until;) {
    log = serve.log();
    if (log.find(line) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

// Requests the service refuses before any stream starts.
TEST_F(StreamProgram, RefusalsComeBeforeTheStream) {
  ASSERT_TRUE(serve.wait_for_total(kSamplesPerSecond));
  struct Case {
    std::string target;
    std::string status;
    std::string body;
  } cases[] = {
      {"/stream?format=ogg", "400", "unsupported format: ogg"},
      {"/stream?format=opus&bitrate=1000000", "400",
       "invalid bitrate: give bits per second as a whole number from 6000 to 510000, such as "
       "64000"},
      {"/stream?start=0&seconds_ago=1", "400", "seconds_ago cannot be combined with start"},
      {"/stream?seconds_ago=600", "416", "seconds_ago exceeds available samples"},
      {"/stream?start=1", "400", "start is not on a frame boundary"},
  };
  for (const Case& c : cases) {
    StreamClient client(serve.port(), c.target);
    EXPECT_EQ(client.head().substr(9, 3), c.status) << c.target << "\n" << client.head();
    const uint64_t length = std::stoull("0" + client.header("Content-Length"));
    EXPECT_EQ(client.take(length), c.body) << c.target;
  }
}

// `auralith tail | head -c N`: N bytes of the counter, and tail ends with
// success when head closes the pipe; SIGTERM ends it with success too.
TEST_F(StreamProgram, TailEndsCleanlyOnAClosedPipeAndOnSigterm) {
  ASSERT_TRUE(serve.wait_for_total(2 * kSamplesPerSecond));
  constexpr uint64_t kBytes = 3 * kBytesPerSecond;  // more than the ring: live past the wrap
  testing::RunResult piped = testing::run_program(
      {.args = {"-c",
                "set -o pipefail; \"$0\" tail --server \"$1\" --seconds-ago 1 --format raw | "
                "head -c \"$2\" > \"$3\"",
                AURALITH_BINARY, serve.base_url(), std::to_string(kBytes), dir / "head.raw"},
       .program = "/bin/bash"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  std::vector<int16_t> s = samples_of(read_file(dir / "head.raw"));
  ASSERT_EQ(s.size(), kBytes / 2);
  EXPECT_EQ(first_wrong(s, static_cast<uint16_t>(s[0])), s.size());

  testing::RunOptions o;
  o.args = {"tail", "--server", serve.base_url(), "--format", "raw", "-o", dir / "t.raw"};
  o.err_file = dir / "tail.err";
  const pid_t tail = testing::start_program(o);
  for (auto until = Clock::now() + kPatience;
       Clock::now() < until && read_file(dir / "t.raw").size() < kBytesPerSecond / 4;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(tail, SIGTERM);
  int status = -1;
  ::waitpid(tail, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(dir / "tail.err"), "");
  std::vector<int16_t> t = samples_of(read_file(dir / "t.raw"));
  ASSERT_GE(t.size(), kSamplesPerSecond / 8);
  EXPECT_EQ(first_wrong(t, static_cast<uint16_t>(t[0])), t.size());
}

}  // namespace
}  // namespace auralith
