/*
 * Posts a request to keep a clip, parses the JSON answer and prints one line with the clip's id,
 * state and path. When asked to wait, it then polls the list of clips for the same id until that
 * clip is saved, has failed or is no longer listed. Both kinds of answer go through one entry
 * parser, and both requests hand a failed exchange to one function that adds the hint and the
 * context for its stage. The token is read once, before the first request, and the same options
 * serve both, with only the method changed.
 */
#include "client/clip_command.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "client/base_url.h"
#include "client/client_hint.h"
#include "client/http_client.h"
#include "client/stdout_line.h"
#include "core/access_token.h"
#include "core/text.h"

namespace auralith {

namespace {

namespace json = boost::json;

// A clip's answer is a few hundred bytes; a list of them some more.
constexpr size_t kMaxClipBody = 64 * 1024;
constexpr size_t kMaxListBody = 16 * 1024 * 1024;
// How often --wait asks whether the clip is saved.
constexpr std::chrono::milliseconds kWaitPoll{200};

// The exceptions are the checks: a missing key, a wrong type or a negative id throws, and the
// catch turns each into the same error. A state other than "saved" or "failed" leaves both saved
// and failure unset, which counts as pending.
Result<ClipAnswer> read_clip(const json::value& v) {
  try {
    const json::object& o = v.as_object();
    ClipAnswer a;
    a.id = o.at("id").to_number<uint64_t>();
    a.saved = o.at("state").as_string() == "saved";
    a.path = std::string(o.at("path").as_string());
    if (o.at("state").as_string() == "failed") {
      const json::value* reason = o.if_contains("reason");
      a.failure = reason != nullptr && reason->is_string()
                      ? std::string(reason->as_string())
                      : std::string("its file could not be written");
    }
    return a;
  } catch (const std::exception&) {
    return fail(AppError("the answer is not a clip").context("failed to parse the clip"));
  }
}

std::string clip_result_line(const ClipAnswer& a) {
  return fmt::format("clip {} {} {}", a.id, a.saved ? "saved to" : "pending, to be saved to",
                     a.path);
}

Status refusal(HttpFailure f, const ClipArgs& args, bool token, std::string_view what) {
  add_client_hint(f, args.server, token);
  switch (f.stage) {
    case HttpStage::Request:
      return fail(std::move(f.error).context("failed to reach recorder service"));
    case HttpStage::Status:
      return fail(std::move(f.error).context(fmt::format("recorder service refused {}", what)));
    case HttpStage::Answer:
      return fail(std::move(f.error).context("recorder service returned an unexpected answer"));
    // http_get_bytes renames Sink to Body, so both stages share the message after the switch.
    case HttpStage::Body:
    case HttpStage::Sink:
      break;
  }
  return fail(std::move(f.error).context("failed to read recorder response body"));
}

}  // namespace

std::string clip_url(const ClipArgs& args) {
  std::string url =
      fmt::format("{}/clips?seconds_before={}&seconds_after={}", trim_base_url(args.server),
                  query_value(args.before), query_value(args.after));
  if (args.label) url += "&label=" + query_value(*args.label);
  return url;
}

Result<ClipAnswer> parse_clip_answer(std::string_view answer) {
  json::error_code ec;
  json::value v = json::parse(answer, ec);
  if (ec) return fail(AppError("the answer is not a clip").context("failed to parse the clip"));
  return read_clip(v);
}

// An error means the list could not be read; an empty optional means it was read and the id is not
// in it. Entries are parsed in order up to the match, so a malformed one ahead of it fails the
// whole search.
Result<std::optional<ClipAnswer>> find_clip(std::string_view list, uint64_t id) {
  json::error_code ec;
  json::value v = json::parse(list, ec);
  if (ec || !v.is_array()) {
    return fail(AppError("the answer is not a list of clips").context("failed to parse the clips"));
  }
  for (const json::value& entry : v.as_array()) {
    auto clip = read_clip(entry);
    if (!clip) return fail(std::move(clip).error());
    if (clip->id == id) return std::optional<ClipAnswer>(*clip);
  }
  return std::optional<ClipAnswer>();
}

Status run_clip(ClipArgs args) {
  HttpRequestOptions options;
  if (args.token_file) {
    Result<std::string> token = read_token_file(*args.token_file);
    if (!token.ok()) return fail(std::move(token).error());
    options.bearer_token = std::move(token).value();
  }
  const bool token = options.bearer_token.has_value();
  options.method = "POST";
  // status_200 stays false, so any final status below 400 with a JSON body passes, such as 201 or
  // 202. The GETs below keep this expectation.
  options.expect = HttpExpectation{.content_type = "application/json"};
  Result<std::string, HttpFailure> body = http_get_bytes(clip_url(args), kMaxClipBody, options);
  if (!body.ok()) return refusal(std::move(body).error(), args, token, "the clip");
  Result<ClipAnswer> clip = parse_clip_answer(*body);
  if (!clip.ok()) return fail(std::move(clip).error());
  options.method = "GET";
  const std::string list_url = fmt::format("{}/clips", trim_base_url(args.server));
  // The POST's own answer is judged first, so a clip that is already saved or failed costs no
  // sleep and no GET.
  while (args.wait && !clip->saved) {
    if (clip->failure) {
      return fail(AppError(fmt::format("clip {} was not saved: {}", clip->id, *clip->failure)));
    }
    std::this_thread::sleep_for(kWaitPoll);
    Result<std::string, HttpFailure> list = http_get_bytes(list_url, kMaxListBody, options);
    if (!list.ok()) return refusal(std::move(list).error(), args, token, "the list of clips");
    auto found = find_clip(*list, clip->id);
    if (!found.ok()) return fail(std::move(found).error());
    // Without this exit, a clip that has left the list would be polled for without end.
    if (!*found) {
      return fail(
          AppError(fmt::format("clip {} was not saved: the service no longer lists it "
                               "(deleted, or its file could not be written)",
                               clip->id)));
    }
    clip = **found;
  }
  return write_result_line(clip_result_line(*clip));
}

}  // namespace auralith
