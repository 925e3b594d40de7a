// The built program end to end: result lines, failure reports, exit statuses.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_program.h"
#include "test_support.h"

namespace auralith {
namespace {

using testing::ApiService;
using ::testing::ElementsAre;
using testing::http_reply;
using ::testing::MatchesRegex;
using testing::read_file;
using testing::run_program;
using testing::RunResult;
using testing::ScriptedServer;
using testing::StdoutMode;
using testing::TempDir;

// The server is given with a trailing slash, yet both the URL and the hint must show it without
// one. MatchesRegex has to match all of stderr, so the brackets and the question mark are escaped;
// only the connection detail is left open.
TEST(ClientProgram, NoServiceRunningGivesTheFullReportAndStatusOne) {
  TempDir dir;
  std::string base = "http://127.0.0.1:" + std::to_string(testing::free_port());
  RunResult status = run_program({.args = {"status", "--server", base + "/"}, .cwd = dir.path()});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_THAT(status.err, MatchesRegex("Error: failed to reach recorder service\n"
                                       "\n"
                                       "Caused by:\n"
                                       "    0: error sending request for url \\(" +
                                       base +
                                       "/status\\)\n"
                                       "    1: Failed to connect to [^\n]*\n"
                                       "    2: Connection refused \\(os error 111\\)\n"
                                       "\n"
                                       "hint: is `auralith serve` running at " +
                                       base + "\\?\n"));

  RunResult read =
      run_program({.args = {"read", "--server", base, "--count-samples", "5"}, .cwd = dir.path()});
  EXPECT_EQ(read.status, 1);
  EXPECT_THAT(read.err, ::testing::StartsWith("Error: failed to reach recorder service\n\n"));
  // The program runs inside the empty directory, so any output or temporary file left by the
  // failed read would show up here.
  EXPECT_TRUE(dir.entries().empty());
}

TEST(ClientProgram, ZeroCountIsRefusedBeforeAnyRequest) {
  TempDir dir;
  // No --server is given, and the one line about the count is all of stderr. A connection failure
  // appearing there would mean that the count was checked too late.
  RunResult r = run_program({.args = {"read", "--count-samples", "0"}, .cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: --count-samples must be greater than zero\n");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(ClientProgram, StatusAndReadAgainstTheProjectsService) {
  TempDir dir;
  ApiService service(std::vector<int16_t>{1, -2, 3, -4, 5, -6, 7});
  RunResult status =
      run_program({.args = {"status", "--server", service.base_url()}, .cwd = dir.path()});
  EXPECT_EQ(status.status, 0) << status.err;
  // With seven samples at 48000 per second, buffered is about 0.00015 s and rounds to 0.00. The
  // level fits the peak, 7 / 32768 = 0.00021; a root mean square of these samples would round to
  // 0.0001.
  EXPECT_EQ(status.out,
            "source=silence-fallback | rate=48000 | channels=1 | format=i16 | head=7 | total=7 | "
            "wraps=0 | buffered=0.00s | capacity=0.10s | level=0.0002\n");

  // Skipping the newest sample, 7, and taking the five before it gives -2, 3, -4, 5, -6. At two
  // bytes each that makes the 10 bytes in the result line.
  RunResult read = run_program({.args = {"read", "--server", service.base_url(), "--format", "raw",
                                         "--end-back-samples", "1", "--count-samples", "5"},
                                .cwd = dir.path()});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "saved 10 bytes to slice.wav\n");
  EXPECT_EQ(read.err, "");
  // Samples are stored little-endian, so -2 is fe ff. The explicit length is needed because the
  // data holds zero bytes, at which a plain literal would end.
  EXPECT_EQ(read_file(dir / "slice.wav"),
            std::string("\xfe\xff\x03\x00\xfc\xff\x05\x00\xfa\xff", 10));
}

// The FLAC read through the built program: the same result line, the bytes
// flac -d decodes to the window; a float service gets the reason and the way
// out.
TEST(ClientProgram, ReadAsFlac) {
  TempDir dir;
  // Six unsigned samples in two channels. --count-samples counts single values and not frames, so
  // 6 asks for all of them, which is three frames.
  ApiService service(std::vector<uint16_t>{0, 1, 32768, 65535, 40000, 7}, 8, 2);
  RunResult read = run_program({.args = {"read", "--server", service.base_url(), "--format", "flac",
                                         "--count-samples", "6", "-o", "w.flac"},
                                .cwd = dir.path()});
  EXPECT_EQ(read.status, 0) << read.err;
  const std::string flac = read_file(dir / "w.flac");
  // The compressed size depends on the encoder, so the expected line is built from the file
  // itself.
  EXPECT_EQ(read.out, "saved " + std::to_string(flac.size()) + " bytes to w.flac\n");
  EXPECT_EQ(flac.substr(0, 4), "fLaC");
  // The reference decoder has to be installed where the test runs. ASSERT stops the test when
  // decoding fails, since w.raw would then be missing or incomplete.
  ASSERT_EQ(std::system(("cd '" + dir.path().string() +
                         "' && flac -d -s --force-raw-format --endian=little --sign=signed "
                         "-o w.raw w.flac 2>/dev/null")
                            .c_str()),
            0);
  // FLAC holds signed samples, so the unsigned ones are shifted down by 32768: 0 becomes -32768
  // (00 80), 32768 becomes 0, and 40000 becomes 7232, which is 0x1c40 and stored as 40 1c.
  EXPECT_EQ(read_file(dir / "w.raw"),
            std::string("\x00\x80\x01\x80\x00\x00\xff\x7f\x40\x1c\x07\x80", 12));

  ApiService floats(std::vector<float>{0.5f, -0.5f}, 8, 1);
  RunResult refused = run_program({.args = {"read", "--server", floats.base_url(), "--format",
                                            "flac", "--count-samples", "2", "-o", "f.flac"},
                                   .cwd = dir.path()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: cannot read the window as FLAC; use --format wav or --format raw\n\n"
            "Caused by:\n    FLAC has no lossless form for float samples\n");
  // The refusal must not leave an empty or partial file under the requested name.
  EXPECT_FALSE(std::filesystem::exists(dir / "f.flac"));
}

// The fixed chain names the status; the last line gives the service's own
// reason from the answer's body.
TEST(ClientProgram, ServiceErrorReportShowsTheStatusThenTheServicesReason) {
  TempDir dir;
  ScriptedServer server(testing::service_script(
      {.bytes = http_reply("416 Range Not Satisfiable", "window exceeds recorded samples")}));
  RunResult r = run_program({.args = {"read", "--server", server.base_url(), "--count-samples", "9",
                                      "--output", "out.wav"},
                             .cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  // The URL in the report also shows what the command fills in when the options are left out: an
  // offset of 0 and, for an output ending in .wav, format=wav.
  EXPECT_EQ(r.err,
            "Error: recorder service returned an error\n\nCaused by:\n"
            "    HTTP status client error (416 Range Not Satisfiable) for url (" +
                server.base_url() +
                "/read?end_back_samples=0&count_samples=9&format=wav)\n"
                "\nhint: the service says: window exceeds recorded samples\n");
  // The output file and its temporary file must both be absent after an error status.
  EXPECT_TRUE(dir.entries().empty());
}

// Each kind of failure a new user meets ends with what to do about it.
TEST(ClientProgram, FailuresEndWithWhatToDo) {
  TempDir dir;
  const std::string port = std::to_string(testing::free_port());
  // The address is rejected before any connection is tried, so it makes no difference that nothing
  // listens on the port. The hint repeats what was typed with the scheme put in front.
  RunResult scheme_less =
      run_program({.args = {"status", "--server", "127.0.0.1:" + port}, .cwd = dir.path()});
  EXPECT_EQ(scheme_less.status, 1);
  EXPECT_EQ(scheme_less.err,
            "Error: failed to reach recorder service\n\nCaused by:\n    0: builder error\n"
            "    1: Unsupported URL scheme\n\n"
            "hint: write it as http://HOST:PORT (--server http://127.0.0.1:" +
                port + ")\n");

  // The project's own service with a token, asked without one and with a
  // wrong one.
  ApiService guarded(std::vector<int16_t>{1, 2, 3}, 4800, 1, std::string("the-token"));
  RunResult no_token =
      run_program({.args = {"status", "--server", guarded.base_url()}, .cwd = dir.path()});
  EXPECT_EQ(no_token.status, 1);
  // The sent status is spelled out in full, but the hint replaces the service's own words with the
  // option that supplies the token.
  EXPECT_EQ(no_token.err,
            "Error: recorder service returned an error\n\nCaused by:\n"
            "    HTTP status client error (401 Unauthorized) for url (" +
                guarded.base_url() +
                "/status)\n\n"
                "hint: this service needs a token: --token-file FILE\n");
  testing::write_file(dir / "wrong", "not-the-token-the-service-holds\n");
  RunResult wrong = run_program({.args = {"read", "--server", guarded.base_url(), "--token-file",
                                          dir / "wrong", "--count-samples", "2"},
                                 .cwd = dir.path()});
  EXPECT_EQ(wrong.status, 1);
  // Only the end is compared: the closing bracket belongs to the URL, and the hint follows
  // directly, with no further cause between them.
  EXPECT_THAT(wrong.err, ::testing::EndsWith(
                             ")\n\nhint: the service refused the token: --token-file must name "
                             "the file the service reads its token from\n"));

  // A window longer than what is held: the service's 416 and its reason.
  ApiService service(std::vector<int16_t>{1, -2, 3, -4, 5, -6, 7});
  // The service holds 7 samples and is asked for 100, so the refusal comes from the service and
  // not from a check in the client.
  RunResult too_long =
      run_program({.args = {"read", "--server", service.base_url(), "--count-samples", "100"},
                   .cwd = dir.path()});
  EXPECT_EQ(too_long.status, 1);
  // The wording of the reason is left open, but it has to be a single line that is not empty.
  EXPECT_THAT(too_long.err,
              MatchesRegex("Error: recorder service returned an error\n\nCaused by:\n"
                           "    HTTP status client error \\(416 Range Not Satisfiable\\) for url "
                           "\\([^)]*\\)\n\nhint: the service says: [^\n]+\n"));
  // The directory already holds the token file written above, so this looks for the output by name
  // instead of expecting an empty directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "slice.wav"));
}

// Without --format the output's extension chooses the format; --format and
// an extension that disagree are a usage error; "-" is standard output.
TEST(ClientProgram, ReadNamesItsFormatByItsOutput) {
  TempDir dir;
  ApiService service(std::vector<int16_t>{1, -2, 3, -4, 5, -6, 7});
  // Each call asks for the newest four samples, -4, 5, -6 and 7, and adds the options under test.
  // All calls share one directory, so files from earlier calls are still there for later ones.
  auto read = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"read", "--server", service.base_url(), "--count-samples",
                                     "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program({.args = args, .cwd = dir.path()});
  };
  // Four samples of two bytes make 8 bytes raw, and 44 more for the WAV header make 52. A size of
  // 0 means that the size is not checked, as for FLAC, whose length depends on the encoder. The
  // extension is matched without regard to case, as b.RAW shows.
  struct Case {
    std::string output;
    std::string starts;  // the saved file's first bytes
    size_t size;
  } cases[] = {
      {"a.raw", std::string("\xfc\xff\x05\x00", 4), 8},
      {"b.RAW", std::string("\xfc\xff\x05\x00", 4), 8},
      {"c.wav", "RIFF", 52},
      {"d.ogg", "RIFF", 52},  // another extension: WAV
      {"e.flac", "fLaC", 0},
  };
  for (const Case& c : cases) {
    RunResult r = read({"-o", c.output});
    EXPECT_EQ(r.status, 0) << c.output << ": " << r.err;
    const std::string saved = read_file(dir / c.output);
    EXPECT_TRUE(saved.starts_with(c.starts)) << c.output;
    if (c.size != 0) {
      EXPECT_EQ(saved.size(), c.size) << c.output;
    }
  }

  RunResult agreeing = read({"--format", "raw", "-o", "f.raw"});
  EXPECT_EQ(agreeing.status, 0) << agreeing.err;
  RunResult contradiction = read({"--format", "wav", "-o", "clip.flac"});
  // Usage errors exit with 2 and start with a lower-case \"error:\", while failures at run time
  // exit with 1 and start with \"Error:\". Scripts can tell the two apart by the status.
  EXPECT_EQ(contradiction.status, 2);
  EXPECT_EQ(contradiction.out, "");
  EXPECT_THAT(contradiction.err,
              ::testing::StartsWith("error: the argument '--format wav' contradicts '--output "
                                    "clip.flac', whose name asks for flac: leave out --format or "
                                    "name a .wav file\n\nUsage: auralith read "));
  EXPECT_FALSE(std::filesystem::exists(dir / "clip.flac"));

  // The 52 bytes on standard output are the complete WAV, so the result line has to go to standard
  // error. Mixed into the stream it would corrupt the audio.
  RunResult to_stdout = read({"-o", "-"});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out.size(), 52u);
  EXPECT_TRUE(to_stdout.out.starts_with("RIFF"));
  EXPECT_EQ(to_stdout.err, "saved 52 bytes to standard output\n");
  // The dash is a name for standard output and must not be taken as a file name.
  EXPECT_FALSE(std::filesystem::exists(dir / "-"));

  RunResult raw_to_stdout = read({"--format", "raw", "-o", "-"});
  EXPECT_EQ(raw_to_stdout.out, std::string("\xfc\xff\x05\x00\xfa\xff\x07\x00", 8));

  // With no output named, FLAC goes to slice.flac; raw, like WAV, to slice.wav.
  RunResult flac_default = read({"--format", "flac"});
  EXPECT_EQ(flac_default.status, 0) << flac_default.err;
  EXPECT_EQ(flac_default.out, "saved " +
                                  std::to_string(std::filesystem::file_size(dir / "slice.flac")) +
                                  " bytes to slice.flac\n");
  EXPECT_TRUE(read_file(dir / "slice.flac").starts_with("fLaC"));
  // This holds because every earlier read in this test named its output. The raw read below
  // creates slice.wav, so it has to come after this check.
  EXPECT_FALSE(std::filesystem::exists(dir / "slice.wav"));
  RunResult raw_default = read({"--format", "raw"});
  // The default name stays slice.wav even though the 8 bytes are bare samples without a header:
  // with no output named, --format alone decides the content.
  EXPECT_EQ(raw_default.out, "saved 8 bytes to slice.wav\n");
}

// read and tail alike refuse to put audio on a terminal, before asking the
// service anything; tail takes "-" for standard output as read does.
TEST(ClientProgram, AudioIsNeverWrittenToATerminal) {
  TempDir dir;
  // Nothing listens on this port. A program that contacted the service before looking at its
  // output would report a refused connection instead of the terminal.
  const std::string server = "http://127.0.0.1:" + std::to_string(testing::free_port());
  // tail without -o is included because it writes to standard output by default, so it needs the
  // same refusal as an explicit dash.
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"read", "--count-samples", "4", "-o", "-"},
           std::vector<std::string>{"tail"},
           std::vector<std::string>{"tail", "-o", "-"},
       }) {
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--server", server});
    RunResult r =
        run_program({.args = full, .cwd = dir.path(), .stdout_mode = StdoutMode::kTerminal});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err,
              "Error: standard output is a terminal: redirect it (-o - > FILE, or a pipe) or name "
              "a file with -o\n")
        << args[0];
    // Nothing may reach the terminal, not even the start of a WAV header.
    EXPECT_EQ(r.out, "") << args[0];
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// tail's failures end with the hint the other commands give.
TEST(ClientProgram, TailFailuresEndWithWhatToDo) {
  TempDir dir;
  ApiService guarded(std::vector<int16_t>{1, 2, 3}, 4800, 1, std::string("the-token"));
  // The service holds a token and the command sends none. Only the end of the report is compared,
  // so what tail puts in front of the hint may differ from the other commands.
  RunResult no_token = run_program(
      {.args = {"tail", "--server", guarded.base_url(), "-o", dir / "t.wav"}, .cwd = dir.path()});
  EXPECT_EQ(no_token.status, 1);
  EXPECT_THAT(no_token.err,
              ::testing::EndsWith("\n\nhint: this service needs a token: --token-file FILE\n"));
}

// The body alone goes to standard output; the result line goes to standard
// error so it cannot end up inside the audio.
TEST(ClientProgram, OutputToDevStdoutKeepsTheLineOutOfTheBody) {
  TempDir dir;
  const std::string wav = "RIFF" + std::string(44, 'w');  // 2 samples: 44 + 4 bytes
  ScriptedServer server(testing::service_script({.bytes = http_reply("200 OK", wav, "audio/wav")}));
  // Here standard output is reached through a path and not through the dash. The program has to
  // recognise it all the same, or its result line would land behind the 48 bytes of audio.
  RunResult r = run_program({.args = {"read", "--server", server.base_url(), "--count-samples", "2",
                                      "--output", "/dev/stdout"},
                             .cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, wav);
  EXPECT_EQ(r.err, "saved 48 bytes to /dev/stdout\n");
  // Writing to a device path must not leave a temporary file in the working directory either.
  EXPECT_TRUE(dir.entries().empty());
}

// The result line cannot be written into a closed pipe: the command fails,
// and the file it saved stays saved.
TEST(ClientProgram, ClosedStdoutFailsButKeepsTheSavedFile) {
  TempDir dir;
  const std::string wav = "RIFF" + std::string(44, 'w');
  ScriptedServer server(testing::service_script({.bytes = http_reply("200 OK", wav, "audio/wav")}));
  // Standard output is a pipe without a reader. By default the write would raise SIGPIPE and kill
  // the process; the expected status 1 and the report with error 32 (EPIPE) require the program to
  // see the failed write itself.
  RunResult r =
      run_program({.args = {"read", "--server", server.base_url(), "--count-samples", "2"},
                   .cwd = dir.path(),
                   .stdout_mode = StdoutMode::kBrokenPipe});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: failed to write to standard output\n\nCaused by:\n"
            "    Broken pipe (os error 32)\n");
  // The file has to be in place before the result line is written, because the failure of that
  // line must not cost the user the recording.
  EXPECT_EQ(read_file(dir / "slice.wav"), wav);
}

// Ctrl-C while a window streams in: the process ends by the signal, the
// half-written temporary file goes with it, and the old file stays.
TEST(ClientProgram, InterruptDuringTheBodyLeavesNoTemporaryFile) {
  TempDir dir;
  testing::write_file(dir / "slice.wav", "old");
  // The head promises 48 bytes, but only the four of \"RIFF\" follow before the server goes quiet
  // for 30 s. That keeps the program in the middle of the body while the test sends its signal.
  ScriptedServer server(
      testing::service_script({.bytes = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n"
                                        "Content-Length: 48\r\n\r\nRIFF",
                               .hold = std::chrono::seconds(30)}));
  pid_t pid = testing::start_program(
      {.args = {"read", "--server", server.base_url(), "--count-samples", "2"}, .cwd = dir.path()});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Two entries mean that the temporary file now stands beside the old slice.wav. Sending the
  // signal earlier could hit the program before there is anything to clean up, and the deadline
  // keeps a missing file from hanging the test.
  while (dir.entries().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This is an EXPECT so that a failure does not leave the test here: the child still has to be
  // signalled and waited for.
  EXPECT_EQ(dir.entries().size(), 2u) << "the temporary file never appeared";
  ::kill(pid, SIGINT);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  // The process must die by SIGINT itself and not exit with a code of its own, so that a calling
  // shell can see it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT) << wstatus;
  // The exact list rules out a leftover under any name, and the next line shows that the old
  // content was not touched, since new data goes to the temporary file first.
  EXPECT_THAT(dir.entries(), ElementsAre("slice.wav"));
  EXPECT_EQ(read_file(dir / "slice.wav"), "old");
}

}  // namespace
}  // namespace auralith
