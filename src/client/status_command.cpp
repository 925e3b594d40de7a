/*
 * Fetches the service's status document, decodes it and prints it as one line. run_status reads
 * the token if one is named, passes it to fetch_status in the request options, and hands the
 * payload to format_status_line. fetch_status also serves callers that need the payload itself, so
 * its error contexts are complete on their own.
 */
#include "client/status_command.h"

#include <fmt/format.h>

#include "client/base_url.h"
#include "client/client_hint.h"
#include "client/stdout_line.h"
#include "core/access_token.h"

namespace auralith {

namespace {

// A status document is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxStatusBody = 1 << 20;

}  // namespace

Result<StatusPayload> fetch_status(const std::string& server, const HttpRequestOptions& options) {
  // Works on a copy: the caller's token and limits carry over, while the expectation is replaced
  // by the one that suits a status answer.
  HttpRequestOptions status_options = options;
  status_options.expect = HttpExpectation{.status_200 = true, .content_type = "application/json"};
  Result<std::string, HttpFailure> body =
      http_get_bytes(status_url(server), kMaxStatusBody, status_options);
  if (!body.ok()) {
    HttpFailure f = std::move(body).error();
    // The hint depends on whether a token was sent, so it is added before the error is moved out
    // of f below.
    add_client_hint(f, server, options.bearer_token.has_value());
    switch (f.stage) {
      case HttpStage::Request:
        return fail(std::move(f.error).context("failed to reach recorder service"));
      case HttpStage::Status:
        return fail(std::move(f.error).context("recorder service returned an error"));
      case HttpStage::Answer:
        return fail(std::move(f.error).context("recorder service returned an unexpected answer"));
      // The document is collected in memory, so a failure to take the bytes is reported like a
      // broken body, not as an output error.
      case HttpStage::Body:
      case HttpStage::Sink:
        return fail(std::move(f.error).context("failed to parse recorder status"));
    }
  }
  Result<StatusPayload> payload = read_status_json(*body);
  if (!payload.ok()) {
    return fail(std::move(payload)
                    .error()
                    .context("error decoding response body")
                    .context("failed to parse recorder status"));
  }
  return payload;
}

std::string format_status_line(const StatusPayload& p) {
  // fmt prints the exact binary value rounded half to even at the last
  // digit, never with an exponent.
  return fmt::format(
      "source={} | rate={} | channels={} | format={} | head={} | total={} | wraps={} | "
      "buffered={:.2f}s | capacity={:.2f}s | level={:.4f}",
      p.source, p.sample_rate, p.channels, p.sample_format, p.head, p.total_written, p.wraps,
      p.buffered_seconds, p.capacity_seconds, p.peak_level);
}

Status run_status(StatusArgs args) {
  HttpRequestOptions options;
  // Without a token file bearer_token stays unset. A file that cannot be read ends the command
  // before any request is made.
  if (args.token_file) {
    Result<std::string> token = read_token_file(*args.token_file);
    if (!token.ok()) return fail(std::move(token).error());
    options.bearer_token = std::move(token).value();
  }
  Result<StatusPayload> payload = fetch_status(args.server, options);
  if (!payload.ok()) return fail(std::move(payload).error());
  return write_result_line(format_status_line(*payload));
}

}  // namespace auralith
