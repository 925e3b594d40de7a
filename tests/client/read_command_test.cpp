// The read command's fetch and save: what lands in the output file, and that
// nothing there changes unless a whole accepted body arrived.

#include "client/read_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace auralith {
namespace {

using testing::ApiService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::http_reply;
using testing::read_file;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::service_script;
using ::testing::StartsWith;
using testing::status_document;
using testing::TempDir;
using testing::write_file;

// The answer to a 5-sample WAV read of a 16-bit mono ring: 44 + 10 bytes.
constexpr size_t kWavBytes = 54;

std::string wav_body(const std::string& start = "RIFF") {
  std::string body = start;
  body.resize(kWavBytes, 'w');
  return body;
}

// A service that answers /status for a 16-bit mono ring and every read with
// `read`.
ScriptedServer scripted_service(ScriptedReply read) {
  return ScriptedServer(service_script(std::move(read)));
}

ScriptedReply ok(const std::string& body, const std::string& type = "audio/wav") {
  return {.bytes = http_reply("200 OK", body, type)};
}

std::vector<int16_t> ramp(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(i * 997 - 30000);
  return s;
}

std::string little_endian(const std::vector<int16_t>& s) {
  std::string out;
  for (int16_t v : s) {
    auto u = static_cast<uint16_t>(v);
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class ReadCommand : public ::testing::Test {
 protected:
  ReadArgs args(const std::string& server, const std::string& output) {
    return ReadArgs{.server = server, .count_samples = 5, .output = output};
  }
  TempDir dir;
};

TEST_F(ReadCommand, RawWindowFromTheProjectsServiceIsSavedByteForByte) {
  std::vector<int16_t> samples = ramp(300);
  ApiService service(samples);
  ReadArgs a = args(service.base_url(), dir / "slice.wav");
  a.format = SliceFormat::Raw;
  a.end_back_samples = 100;
  a.count_samples = 50;
  Result<uint64_t> saved = save_window(a);
  ASSERT_TRUE(saved.ok()) << saved.error().report();
  EXPECT_EQ(*saved, 100u);
  std::vector<int16_t> window(samples.begin() + 150, samples.begin() + 200);
  EXPECT_EQ(read_file(dir / "slice.wav"), little_endian(window));
  EXPECT_THAT(dir.entries(), ElementsAre("slice.wav"));
}

TEST_F(ReadCommand, WavWindowReplacesAnExistingFileAndKeepsItsMode) {
  ApiService service(ramp(300));
  std::string out = dir / "slice.wav";
  write_file(out, std::string(100000, 'o'));
  ::chmod(out.c_str(), 0640);
  ReadArgs a = args(service.base_url(), out);
  a.count_samples = 300;
  Result<uint64_t> saved = save_window(a);
  ASSERT_TRUE(saved.ok()) << saved.error().report();
  std::string wav = read_file(out);
  EXPECT_EQ(wav.size(), *saved);
  EXPECT_EQ(wav.size(), 44u + 600u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(44), little_endian(ramp(300)));
  EXPECT_EQ(mode_of(out) & 07777, 0640u);
  EXPECT_THAT(dir.entries(), ElementsAre("slice.wav"));
}

TEST_F(ReadCommand, NewFileGetsTheModeAPlainCreateGives) {
  ScriptedServer server = scripted_service(ok(wav_body()));
  for (mode_t mask : {022, 077}) {
    std::string out = dir / ("m" + std::to_string(mask));
    mode_t old = ::umask(mask);
    Result<uint64_t> saved = save_window(args(server.base_url(), out));
    ::umask(old);
    ASSERT_TRUE(saved.ok()) << saved.error().report();
    EXPECT_EQ(mode_of(out) & 07777, 0666u & ~mask);
  }
}

// A refused request or a broken body must leave what was there.
TEST_F(ReadCommand, ExistingFileIsUntouchedWhenTheTransferFails) {
  std::vector<int16_t> samples = ramp(100);
  ApiService service(samples);
  const std::string cut_head =
      "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: 54\r\n";
  ScriptedServer cut = scripted_service({.bytes = cut_head + "Connection: close\r\n\r\nRIFF"});
  std::string out = dir / "keep.wav";
  const std::string before = "precious";
  write_file(out, before);

  ReadArgs too_long = args(service.base_url(), out);
  too_long.count_samples = 101;
  Result<uint64_t> refused = save_window(too_long);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "recorder service returned an error");
  EXPECT_THAT(
      refused.error().causes(),
      ElementsAre("HTTP status client error (416 Range Not Satisfiable) for url (" +
                  service.base_url() + "/read?end_back_samples=0&count_samples=101&format=wav)"));
  EXPECT_EQ(read_file(out), before);

  Result<uint64_t> broken = save_window(args(cut.base_url(), out));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "failed to read recorder response body");
  EXPECT_EQ(broken.error().causes()[0], "request or response body error");
  EXPECT_EQ(read_file(out), before);

  HttpLimits quick_limits;
  quick_limits.head = std::chrono::milliseconds(700);
  quick_limits.body_idle = std::chrono::milliseconds(700);
  HttpRequestOptions quick = testing::request_options(quick_limits);
  ScriptedServer stalled(
      service_script({.bytes = cut_head + "\r\nRIFF", .hold = std::chrono::seconds(10)}));
  Result<uint64_t> stall = save_window(args(stalled.base_url(), out), quick);
  ASSERT_FALSE(stall.ok());
  EXPECT_THAT(stall.error().causes(),
              ElementsAre("request or response body error", "operation timed out"));
  EXPECT_EQ(read_file(out), before);

  EXPECT_THAT(dir.entries(), ElementsAre("keep.wav"));  // no temporary left behind
}

TEST_F(ReadCommand, ZeroCountFailsBeforeAnythingIsSent) {
  ScriptedServer server(http_reply("200 OK", "x"));
  ReadArgs a = args(server.base_url(), dir / "slice.wav");
  a.count_samples = 0;
  Result<uint64_t> r = save_window(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError("--count-samples must be greater than zero"));
  EXPECT_TRUE(server.request_lines().empty());
  EXPECT_TRUE(dir.entries().empty());
}

TEST_F(ReadCommand, UnwritableOutputsAreReportedWithTheOsError) {
  ScriptedServer server = scripted_service(ok(wav_body()));
  std::string missing = dir / "no-such-dir/slice.wav";
  Result<uint64_t> r = save_window(args(server.base_url(), missing));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            AppError("failed to write " + missing, {"No such file or directory (os error 2)"}));

  std::filesystem::create_directory(dir / "a-dir");
  r = save_window(args(server.base_url(), dir / "a-dir"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().causes(), ElementsAre("Is a directory (os error 21)"));

  // A device is written straight; its failure mid-body is a write failure.
  r = save_window(args(server.base_url(), "/dev/full"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            AppError("failed to write /dev/full", {"No space left on device (os error 28)"}));

  // Invalid UTF-8 in the path is shown with replacement characters.
  std::string odd = dir / "nope\xff/x";
  r = save_window(args(server.base_url(), odd));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to write " + (dir / "nope\xEF\xBF\xBD/x"));

  EXPECT_THAT(dir.entries(), ElementsAre("a-dir"));
}

TEST_F(ReadCommand, ReadOnlyFileIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  ScriptedServer server = scripted_service(ok(wav_body("new")));
  std::string out = dir / "ro.wav";
  write_file(out, "old");
  ::chmod(out.c_str(), 0444);
  Result<uint64_t> r = save_window(args(server.base_url(), out));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError("failed to write " + out, {"Permission denied (os error 13)"}));
  EXPECT_EQ(read_file(out), "old");
}

TEST_F(ReadCommand, SymlinkIsFollowedAndKept) {
  ScriptedServer server = scripted_service(ok(wav_body("through the link")));
  std::filesystem::create_directory(dir / "real");
  write_file(dir / "real/target.wav", "old");
  std::filesystem::create_symlink("real/target.wav", dir / "link.wav");
  std::filesystem::create_symlink("real/new.wav", dir / "dangling.wav");

  ASSERT_TRUE(save_window(args(server.base_url(), dir / "link.wav")).ok());
  ASSERT_TRUE(save_window(args(server.base_url(), dir / "dangling.wav")).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.wav"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.wav"));
  EXPECT_EQ(read_file(dir / "real/target.wav"), wav_body("through the link"));
  EXPECT_EQ(read_file(dir / "real/new.wav"), wav_body("through the link"));
}

// Another program reads the FIFO; it gets the body, and the FIFO stays a FIFO.
// A refused request must not open it at all (the open would wait for a reader
// or hand the reader an empty stream).
TEST_F(ReadCommand, FifoIsWrittenStraightOnlyOnceTheStatusIsAccepted) {
  std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ScriptedServer refused =
      scripted_service({.bytes = http_reply("416 Range Not Satisfiable", "too long")});
  Result<uint64_t> r = save_window(args(refused.base_url(), fifo));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "recorder service returned an error");

  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
  ScriptedServer server = scripted_service(ok(body, "application/octet-stream"));
  // The other program copies what it reads to a file of its own.
  std::string copy = dir / "copy";
  FILE* reader = ::popen(("cat '" + fifo + "' > '" + copy + "'").c_str(), "r");
  ASSERT_NE(reader, nullptr);
  ReadArgs raw = args(server.base_url(), fifo);
  raw.format = SliceFormat::Raw;
  raw.count_samples = body.size() / 2;
  r = save_window(raw);
  EXPECT_EQ(::pclose(reader), 0);
  ASSERT_TRUE(r.ok()) << r.error().report();
  EXPECT_EQ(*r, body.size());
  EXPECT_TRUE(read_file(copy) == body);
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
  EXPECT_THAT(dir.entries(), ElementsAre("copy", "pipe"));
}

// /dev/stdout and /proc/self/fd/N lead to an already open file: it is written
// through the link, never replaced, so the holder of that descriptor sees it.
TEST_F(ReadCommand, DescriptorLinkIsWrittenThroughNotReplaced) {
  ScriptedServer server = scripted_service(ok(wav_body("via the descriptor")));
  std::string real = dir / "held.wav";
  write_file(real, "old");
  FILE* held = std::fopen(real.c_str(), "r");
  ASSERT_NE(held, nullptr);
  std::string link = "/proc/self/fd/" + std::to_string(::fileno(held));
  Result<uint64_t> r = save_window(args(server.base_url(), link));
  ASSERT_TRUE(r.ok()) << r.error().report();
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf, held);
  std::fclose(held);
  EXPECT_EQ(std::string(buf, n), wav_body("via the descriptor"));
  EXPECT_THAT(dir.entries(), ElementsAre("held.wav"));
}

// Whatever else sits on the port, or a service gone wrong: only a 200 of the
// asked type and of exactly the window's length is saved. Everything else
// fails with its reason and leaves the file as it was.
TEST_F(ReadCommand, AnswersThatAreNotTheWindowFailAndLeaveTheFile) {
  const std::string html = "<html>moved</html>";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n";
  struct Case {
    std::string name;
    testing::Script script;
    std::string message;
    std::string cause;
  } cases[] = {
      {"302",
       service_script({.bytes = "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Type: "
                                "text/html\r\nContent-Length: 18\r\n\r\n" +
                                html}),
       "recorder service returned an unexpected answer", "status 302 Found, expected 200 OK"},
      {"301", service_script({.bytes = http_reply("301 Moved Permanently", html, "text/html")}),
       "recorder service returned an unexpected answer", "status 301 Moved Permanently"},
      {"204", service_script({.bytes = "HTTP/1.1 204 No Content\r\n\r\n"}),
       "recorder service returned an unexpected answer", "status 204 No Content"},
      {"wrong type", service_script(ok(wav_body(), "text/html")),
       "recorder service returned an unexpected answer",
       "Content-Type `text/html`, expected `audio/wav`"},
      {"no type",
       service_script({.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 54\r\n\r\n" + wav_body()}),
       "recorder service returned an unexpected answer", "Content-Type ``, expected `audio/wav`"},
      {"short length", service_script(ok("RIFF short")),
       "recorder service returned an unexpected answer", "body of 10 bytes announced, expected 54"},
      {"long length", service_script(ok(wav_body() + "extra")),
       "recorder service returned an unexpected answer", "body of 59 bytes announced, expected 54"},
      {"short unannounced", service_script({.bytes = head + "Connection: close\r\n\r\nRIFF"}),
       "recorder service returned an unexpected answer", "body of 4 bytes, expected 54"},
      {"long unannounced",
       service_script({.bytes = head + "Connection: close\r\n\r\n" + wav_body() + "more"}),
       "recorder service returned an unexpected answer", "body longer than the expected 54 bytes"},
      {"long chunked",
       service_script({.bytes = head + "Transfer-Encoding: chunked\r\n\r\n40\r\n" +
                                std::string(64, 'c') + "\r\n0\r\n\r\n"}),
       "recorder service returned an unexpected answer", "body longer than the expected 54 bytes"},
      {"endless", service_script({.bytes = head + "Connection: close\r\n\r\n", .endless = true}),
       "recorder service returned an unexpected answer", "body longer than the expected 54 bytes"},
      {"page for status",
       [&](const std::string&) {
         return ScriptedReply{.bytes = http_reply("200 OK", html, "text/html")};
       },
       "recorder service returned an unexpected answer",
       "Content-Type `text/html`, expected `application/json`"},
      {"unknown sample format", service_script(ok(wav_body()), status_document("s24")),
       "failed to parse recorder status", "unsupported sample format `s24` in the recorder status"},
  };
  const std::string out = dir / "keep.wav";
  for (Case& c : cases) {
    write_file(out, "precious");
    ScriptedServer server(std::move(c.script));
    auto start = std::chrono::steady_clock::now();
    Result<uint64_t> r = save_window(args(server.base_url(), out));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_THAT(r.error().causes(), ::testing::Contains(HasSubstr(c.cause))) << c.name << "\n"
                                                                             << r.error().report();
    EXPECT_EQ(read_file(out), "precious") << c.name;
    EXPECT_THAT(dir.entries(), ElementsAre("keep.wav")) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
}

// The read asks the status first, so both requests carry the token, and the
// expected length follows the stream's format: float WAV images have the
// 68-byte header, raw float samples four bytes each.
TEST_F(ReadCommand, ExpectedLengthFollowsTheStreamFormatAndBothRequestsCarryTheToken) {
  ScriptedServer server(
      service_script(ok(std::string(68 + 4 * 6, 'f')), status_document("f32", 2)));
  ReadArgs a = args(server.base_url(), dir / "f.wav");
  a.count_samples = 6;
  Result<uint64_t> saved =
      save_window(a, testing::request_options({}, "0123456789abcdef0123456789"));
  ASSERT_TRUE(saved.ok()) << saved.error().report();
  EXPECT_EQ(*saved, 92u);
  auto heads = server.request_heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].substr(0, 12), "GET /status ");
  for (const auto& h : heads) {
    EXPECT_THAT(h, HasSubstr("Authorization: Bearer 0123456789abcdef0123456789\r\n"));
  }

  ScriptedServer raw_server(service_script(ok(std::string(4 * 6, 'r'), "application/octet-stream"),
                                           status_document("f32", 2)));
  a = args(raw_server.base_url(), dir / "f.raw");
  a.count_samples = 6;
  a.format = SliceFormat::Raw;
  saved = save_window(a);
  ASSERT_TRUE(saved.ok()) << saved.error().report();
  EXPECT_EQ(*saved, 24u);
}

// One byte every 100 ms never looks like a stall, yet would take minutes;
// the rate limit ends the read, and the file stays.
TEST_F(ReadCommand, DrippedBodyFailsOnTheRateLimit) {
  std::string out = dir / "keep.wav";
  write_file(out, "precious");
  ScriptedServer server(service_script({.bytes = http_reply("200 OK", wav_body(), "audio/wav"),
                                        .drip = std::chrono::milliseconds(100)}));
  HttpRequestOptions slow =
      testing::request_options(testing::low_speed(100, std::chrono::seconds(2)));
  Result<uint64_t> r = save_window(args(server.base_url(), out), slow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to read recorder response body");
  EXPECT_THAT(r.error().causes(), ::testing::Contains("operation timed out"));
  EXPECT_EQ(read_file(out), "precious");
  EXPECT_THAT(dir.entries(), ElementsAre("keep.wav"));
}

}  // namespace
}  // namespace auralith

namespace auralith {
namespace {

// Noise-like samples with both extremes, so the decoder's answer cannot be
// right by accident.
template <RingSampleType S>
std::vector<S> flac_test_samples(size_t n, uint16_t channels) {
  std::vector<S> out(n);
  uint32_t x = 777u * channels;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<S>(x >> 16);
  }
  out[0] = 0;
  out[n - 1] = static_cast<S>(0xFFFF);
  return out;
}

// The signed samples `flac -d` makes of the file at `path`, or nothing.
std::optional<std::vector<int16_t>> decode_flac(const std::string& path) {
  const std::string out = path + ".raw";
  const std::string cmd = "flac -d -s -f --force-raw-format --endian=little --sign=signed -o '" +
                          out + "' '" + path + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  const std::string bytes = read_file(out);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

template <RingSampleType S>
void check_flac_read(const TempDir& dir, uint16_t channels) {
  SCOPED_TRACE(::testing::Message() << SampleTraits<S>::label << " " << channels << "ch");
  // A wrapped ring; the window ends 300 frames before the newest sample.
  const uint64_t capacity = channels * 20000u;
  const std::vector<S> all = flac_test_samples<S>(capacity + channels * 1234u, channels);
  ApiService service(all, capacity, channels);
  ReadArgs a{.server = service.base_url(),
             .end_back_samples = channels * 300u,
             .count_samples = channels * 15000u,
             .format = SliceFormat::Flac,
             .output = dir / "slice.flac"};
  Result<uint64_t> saved = save_window(a);
  ASSERT_TRUE(saved.ok()) << saved.error().report();
  EXPECT_EQ(*saved, read_file(a.output).size());
  EXPECT_EQ(read_file(a.output).substr(0, 4), "fLaC");
  auto decoded = decode_flac(a.output);
  ASSERT_TRUE(decoded.has_value());
  std::vector<int16_t> expected;
  const auto end = all.end() - static_cast<ptrdiff_t>(a.end_back_samples);
  for (auto it = end - static_cast<ptrdiff_t>(*a.count_samples); it != end; ++it) {
    expected.push_back(std::is_same_v<S, uint16_t> ? static_cast<int16_t>(*it ^ 0x8000u)
                                                   : static_cast<int16_t>(*it));
  }
  EXPECT_EQ(*decoded, expected);
}

// Through the project's own service: what flac -d makes of the saved file is
// the window's samples, i16 as they are and u16 with the top bit flipped.
TEST_F(ReadCommand, FlacWindowDecodesToTheRingsSamples) {
  if (std::system("command -v flac >/dev/null") != 0) {
    GTEST_FAIL() << "flac is needed (scripts/install-deps)";
  }
  for (uint16_t channels = 1; channels <= 8; ++channels) {
    check_flac_read<int16_t>(dir, channels);
    check_flac_read<uint16_t>(dir, channels);
  }
}

// A FLAC answer has no length known in advance: it counts only when its
// framing says it arrived whole; anything else leaves the file as it was.
TEST_F(ReadCommand, FlacAnswersCutShortOrUnframedOrRefusedLeaveTheFileAlone) {
  const std::string out = dir / "keep.flac";
  write_file(out, "precious");
  ReadArgs a = args("", out);
  a.format = SliceFormat::Flac;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\n";

  ScriptedServer whole = scripted_service(
      {.bytes = head + "Transfer-Encoding: chunked\r\n\r\n4\r\nfLaC\r\n3\r\nabc\r\n0\r\n\r\n"});
  a.server = whole.base_url();
  Result<uint64_t> saved = save_window(a);
  ASSERT_TRUE(saved.ok()) << saved.error().report();
  EXPECT_EQ(*saved, 7u);
  EXPECT_EQ(read_file(out), "fLaCabc");
  write_file(out, "precious");

  // The service cut the stream (the writer lapped the window): no last chunk.
  ScriptedServer cut = scripted_service(
      {.bytes = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nfLaC\r\n"});
  a.server = cut.base_url();
  Result<uint64_t> broken = save_window(a);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "failed to read recorder response body");
  EXPECT_EQ(broken.error().causes()[0], "request or response body error");
  EXPECT_EQ(read_file(out), "precious");

  // Read to the close, a cut body would look whole: refused.
  ScriptedServer unframed =
      scripted_service({.bytes = head + "Connection: close\r\n\r\nfLaC and more"});
  a.server = unframed.base_url();
  Result<uint64_t> odd = save_window(a);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "recorder service returned an unexpected answer");
  EXPECT_THAT(odd.error().causes()[1], HasSubstr("without a length or chunks"));
  EXPECT_EQ(read_file(out), "precious");

  // A Content-Length frames it as well; the type must still be FLAC's.
  ScriptedServer sized = scripted_service(ok("fLaC1234", "audio/flac"));
  a.server = sized.base_url();
  ASSERT_TRUE(save_window(a).ok());
  EXPECT_EQ(read_file(out), "fLaC1234");
  ScriptedServer wav = scripted_service(ok(wav_body()));
  a.server = wav.base_url();
  EXPECT_EQ(save_window(a).error().message(), "recorder service returned an unexpected answer");

  ScriptedServer refused =
      scripted_service({.bytes = http_reply("400 Bad Request", "no", "text/plain")});
  a.server = refused.base_url();
  Result<uint64_t> error = save_window(a);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message(), "recorder service returned an error");
  EXPECT_EQ(read_file(out), "fLaC1234");
}

// A float service cannot send FLAC: said before the read is sent, with the
// way out, and nothing is touched.
TEST_F(ReadCommand, FlacOfAFloatServiceIsRefusedBeforeTheRead) {
  ScriptedServer f32(service_script(ok("fLaC", "audio/flac"), status_document("f32", 2)));
  ReadArgs a = args(f32.base_url(), dir / "slice.flac");
  a.format = SliceFormat::Flac;
  Result<uint64_t> r = save_window(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError("cannot read the window as FLAC; use --format wav or --format raw",
                                {"FLAC has no lossless form for float samples"}));
  EXPECT_THAT(f32.request_lines(), ElementsAre(StartsWith("GET /status ")));
  EXPECT_TRUE(dir.entries().empty());

  // The same against the project's own service.
  ApiService service(std::vector<float>{0.5f, -0.5f}, 8, 1);
  a.server = service.base_url();
  EXPECT_EQ(save_window(a).error().message(),
            "cannot read the window as FLAC; use --format wav or --format raw");
}

}  // namespace
}  // namespace auralith
