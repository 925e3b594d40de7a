#include "client/tail_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "client/base_url.h"
#include "client/client_hint.h"
#include "client/http_client.h"
#include "client/output_file.h"
#include "client/stdout_line.h"
#include "core/access_token.h"
#include "core/text.h"
#include "core/write_all.h"

namespace auralith {

namespace {

volatile std::sig_atomic_t g_stop_asked = 0;

void on_stop_signal(int) { g_stop_asked = 1; }

// While it lives, SIGINT and SIGTERM only ask the stream to end: the sink
// sees it at the next piece (a live stream brings one every capture
// period), and the command ends as if the stream had been taken whole.
class StopSignals {
 public:
  StopSignals() {
    g_stop_asked = 0;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// Writes the stream straight to its destination as it comes: a file named
// with -o is created (or truncated) once the service has accepted the
// request, and holds the stream so far at every moment.
class TailSink : public BodySink {
 public:
  explicit TailSink(std::optional<std::string> path) : path_(std::move(path)) {}
  ~TailSink() override {
    if (path_ && fd_ >= 0) ::close(fd_);
  }
  TailSink(const TailSink&) = delete;
  TailSink& operator=(const TailSink&) = delete;

  Status begin() override {
    if (!path_) return {};
    fd_ = ::open(path_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      return fail(
          AppError("failed to open output file " + lossy_utf8(*path_), {os_error_text(errno)}));
    }
    return {};
  }

  Status write(std::span<const uint8_t> bytes) override {
    if (g_stop_asked) {
      ended_ = true;
      return fail(AppError("interrupted"));
    }
    Result<void, int> written = write_all(fd_, bytes);
    if (written.ok()) return {};
    if (written.error() == EPIPE) {
      ended_ = true;  // the reader has all it wanted
      return fail(AppError("output closed"));
    }
    return fail(AppError(path_ ? "failed to write to " + lossy_utf8(*path_)
                               : std::string("failed to write to standard output"),
                         {os_error_text(written.error())}));
  }

  // Whether the stream was ended on our side: a closed pipe or a stop signal.
  bool ended_here() const { return ended_ || g_stop_asked; }

 private:
  std::optional<std::string> path_;
  int fd_ = STDOUT_FILENO;
  bool ended_ = false;
};

}  // namespace

Status run_tail(TailArgs args) {
  // "-" names standard output, as it does for read.
  if (args.output == OutputFile::kStandardOutput) args.output.reset();
  if (!args.output) {
    if (Status refused = refuse_audio_on_terminal(); !refused) return refused;
  }
  HttpRequestOptions options;
  if (args.token_file) {
    Result<std::string> token = read_token_file(*args.token_file);
    if (!token.ok()) return fail(std::move(token).error());
    options.bearer_token = std::move(token).value();
  }
  options.expect = HttpExpectation{.status_200 = true,
                                   .content_type = std::string(slice_media_type(args.format)),
                                   .framed = true};
  // A live stream brings a piece every capture period; FLAC of silence may
  // bring only a few bytes a second, so only silence itself counts as a stall.
  options.limits.low_speed_bytes = 1;

  StopSignals signals;
  TailSink sink(args.output);
  Result<long, HttpFailure> got = http_get(stream_url(args), sink, options);
  if (sink.ended_here()) return {};
  if (got.ok()) return fail(AppError("recorder service ended the stream"));
  HttpFailure f = std::move(got).error();
  add_client_hint(f, args.server, options.bearer_token.has_value());
  switch (f.stage) {
    case HttpStage::Request:
      return fail(std::move(f.error).context("failed to reach recorder service"));
    case HttpStage::Status:
      return fail(std::move(f.error).context("recorder service returned an error"));
    case HttpStage::Answer:
      return fail(std::move(f.error).context("recorder service returned an unexpected answer"));
    case HttpStage::Body:
      return fail(std::move(f.error).context("recorder service ended the stream"));
    case HttpStage::Sink:
      return fail(std::move(f.error));
  }
  return {};
}

}  // namespace auralith
