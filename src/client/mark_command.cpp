/*
 * Posts a request to set a mark and prints the service's answer as one line. The optional label
 * and age travel in the URL, and the id, position and time are picked out of the answer by text
 * search, not by a JSON parser. The line is built only when all three are found. A failed exchange
 * gets its hint first, then a context chosen by the stage it failed in.
 */
#include "client/mark_command.h"

#include <fmt/format.h>

#include "client/base_url.h"
#include "client/client_hint.h"
#include "client/http_client.h"
#include "client/stdout_line.h"
#include "core/access_token.h"

namespace auralith {

namespace {

// A mark's answer is a few hundred bytes.
constexpr size_t kMaxMarkBody = 64 * 1024;

// The value after "key": in the service's own answer, whose shape is fixed.
std::optional<std::string_view> field(std::string_view answer, std::string_view key,
                                      std::string_view ends) {
  // Matches the first place where the quoted key is directly followed by its colon, with no space
  // between. In {"id":7,"position":480,... the key id gives 7.
  const std::string quoted = fmt::format("\"{}\":", key);
  const size_t at = answer.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = answer.substr(at + quoted.size());
  const size_t end = rest.find_first_of(ends);
  // A value that is empty or has no end character after it counts as missing.
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return rest.substr(0, end);
}

}  // namespace

std::string mark_url(const MarkArgs& args) {
  std::string url = fmt::format("{}/marks", trim_base_url(args.server));
  // The first parameter present takes the question mark: an age alone gives "?seconds_ago=5", and
  // after a label it gives "&seconds_ago=5".
  char sep = '?';
  if (args.label) {
    url += fmt::format("{}label={}", sep, query_value(*args.label));
    sep = '&';
  }
  if (args.seconds_ago) url += fmt::format("{}seconds_ago={}", sep, query_value(*args.seconds_ago));
  return url;
}

Result<std::string> format_mark_line(std::string_view answer) {
  auto id = field(answer, "id", ",");
  auto position = field(answer, "position", ",");
  auto time = field(answer, "time", ",");
  if (!id || !position || !time) {
    return fail(AppError("the answer is not a mark").context("failed to parse the mark"));
  }
  std::string_view when = *time;
  // A time string loses its quotes here; a JSON null has none, so it reaches the next test
  // unchanged.
  if (when.size() >= 2 && when.front() == '"') when = when.substr(1, when.size() - 2);
  if (when == "null") when = "an unknown time";
  return fmt::format("mark {} at {} (position {})", *id, when, *position);
}

Status run_mark(MarkArgs args) {
  HttpRequestOptions options;
  if (args.token_file) {
    Result<std::string> token = read_token_file(*args.token_file);
    if (!token.ok()) return fail(std::move(token).error());
    options.bearer_token = std::move(token).value();
  }
  options.method = "POST";
  // Only the media type is demanded, so any final status below 400 is accepted.
  options.expect = HttpExpectation{.content_type = "application/json"};
  Result<std::string, HttpFailure> body = http_get_bytes(mark_url(args), kMaxMarkBody, options);
  if (!body.ok()) {
    HttpFailure f = std::move(body).error();
    add_client_hint(f, args.server, options.bearer_token.has_value());
    // Each stage returns from its own case, so the code below runs only with a body in hand.
    switch (f.stage) {
      case HttpStage::Request:
        return fail(std::move(f.error).context("failed to reach recorder service"));
      case HttpStage::Status:
        return fail(std::move(f.error).context("recorder service refused the mark"));
      case HttpStage::Answer:
        return fail(std::move(f.error).context("recorder service returned an unexpected answer"));
      case HttpStage::Body:
      case HttpStage::Sink:
        return fail(std::move(f.error).context("failed to read recorder response body"));
    }
  }
  Result<std::string> line = format_mark_line(*body);
  if (!line.ok()) return fail(std::move(line).error());
  return write_result_line(*line);
}

}  // namespace auralith
