#include "client/read_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "client/base_url.h"
#include "client/client_hint.h"
#include "client/output_file.h"
#include "client/status_command.h"
#include "client/stdout_line.h"
#include "client/window_size.h"
#include "core/access_token.h"
#include "core/decimal_seconds.h"
#include "core/text.h"
#include "core/wall_time.h"

namespace auralith {

namespace {

// True when `path` leads to the file standard output is: the result line
// must then not land in the middle of the saved bytes.
bool is_standard_output(const std::string& path) {
  struct stat out {};
  struct stat target {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::stat(path.c_str(), &target) != 0) return false;
  return out.st_dev == target.st_dev && out.st_ino == target.st_ino;
}

}  // namespace

Status check_read_args(const ReadArgs& args) {
  if (args.count_samples && *args.count_samples == 0) {
    return fail(AppError("--count-samples must be greater than zero"));
  }
  if (args.seconds) {
    Result<DecimalSeconds> seconds = parse_decimal_seconds(*args.seconds);
    if (seconds.ok() && *seconds == DecimalSeconds{}) {
      return fail(AppError("--seconds must be greater than zero"));
    }
  }
  if (args.from && args.to) {
    Result<UnixNanos> from = parse_time_point(*args.from);
    Result<UnixNanos> to = parse_time_point(*args.to);
    if (from.ok() && to.ok() && *to < *from) {
      return fail(AppError("--to must not be earlier than --from"));
    }
  }
  return {};
}

Result<uint64_t> save_window(const ReadArgs& args, const HttpRequestOptions& options) {
  if (Status checked = check_read_args(args); !checked.ok())
    return fail(std::move(checked).error());
  // The stream's format fixes the exact length of a good WAV or raw answer:
  // from the count asked for, or, for a window named by time or position,
  // from the count the answer says it holds. A FLAC answer's length is known
  // only at its end: the chunks that frame it tell a whole body from one cut
  // short.
  Result<StatusPayload> status = fetch_status(args.server, options);
  if (!status.ok()) return fail(std::move(status).error());
  HttpRequestOptions read_options = options;
  read_options.expect = HttpExpectation{.status_200 = true,
                                        .content_type = std::string(slice_media_type(args.format))};
  if (args.format == SliceFormat::Flac) {
    // The service would refuse the read; say why here, where its answer's
    // body is not shown, before anything is sent or touched.
    if (Status fits = check_flac_window(*status); !fits) {
      return fail(std::move(fits).error().context(
          "cannot read the window as FLAC; use --format wav or --format raw"));
    }
    read_options.expect.framed = true;
  } else {
    Result<uint64_t> expected =
        expected_window_bytes(*status, args.count_samples.value_or(0), args.format);
    if (!expected.ok()) {
      return fail(std::move(expected).error().context("failed to parse recorder status"));
    }
    if (counts_back(args)) {
      read_options.expect.length = *expected;
    } else {
      read_options.expect.length_from_field = HttpExpectation::LengthFromField{
          .field = "Auralith-Samples",
          .bytes = [stream = *status, format = args.format](uint64_t samples) {
            // The sample format was accepted above, so this cannot fail.
            return expected_window_bytes(stream, samples, format).value();
          }};
    }
    // A WAV window with marks inside carries their chunks after its samples.
    if (args.format == SliceFormat::Wav) {
      read_options.expect.trailing_length_field = "Auralith-Marks-Bytes";
    }
  }
  OutputFile out(args.output);
  Result<long, HttpFailure> got = http_get(read_url(args), out, read_options);
  if (!got.ok()) {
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
        return fail(std::move(f.error).context("failed to read recorder response body"));
      case HttpStage::Sink:
        return fail(std::move(f.error));
    }
  }
  if (Status done = out.commit(); !done.ok()) return fail(std::move(done).error());
  return out.bytes_written();
}

Status run_read(ReadArgs args) {
  const bool to_stdout = args.output == OutputFile::kStandardOutput;
  if (to_stdout) {
    if (Status refused = refuse_audio_on_terminal(); !refused) return refused;
  }
  HttpRequestOptions options;
  if (args.token_file) {
    Result<std::string> token = read_token_file(*args.token_file);
    if (!token.ok()) return fail(std::move(token).error());
    options.bearer_token = std::move(token).value();
  }
  Result<uint64_t> saved = save_window(args, options);
  if (!saved.ok()) return fail(std::move(saved).error());
  const int fd = to_stdout || is_standard_output(args.output) ? STDERR_FILENO : STDOUT_FILENO;
  const std::string where =
      to_stdout ? std::string(OutputFile::kStandardOutputName) : lossy_utf8(args.output);
  return write_result_line(fmt::format("saved {} bytes to {}", *saved, where), fd);
}

}  // namespace auralith
