#include "api/handler.h"

#include <utility>

#include "api/page_asset.h"
#include "api/peaks_document.h"
#include "api/peaks_request.h"
#include "api/read_request.h"
#include "ring/window.h"
#include "status/status_payload.h"
#include "url/url.h"

namespace auralith {

namespace {

// Request targets are resolved as if sent to this fixed origin.
constexpr std::string_view kBaseUrl = "http://localhost";

ApiResponse text(unsigned status, std::string body) {
  return {status, std::string(kTextPlain), std::move(body)};
}

template <RingSampleType S>
ApiResponse serve_status(const ApiContext<S>& ctx) {
  RingCounters counters;
  {
    auto guard = ctx.ring->lock();
    if (guard.poisoned()) return text(500, "recorder unavailable");
    counters = guard->counters();
  }
  auto payload = build_status_payload(counters, ctx.facts);
  auto json = write_status_json(payload);
  if (!json) return text(500, "serialization error: " + json.error().message());
  return {200, "application/json", std::move(json).value()};
}

template <RingSampleType S>
ApiResponse serve_read(const ApiContext<S>& ctx, const Url& url) {
  auto request = parse_read_request(build_query_map(url.query.value_or("")));
  if (!request) return text(400, request.error().message());

  auto body = read_window_bytes(*ctx.ring, request->end_back_samples, request->count_samples,
                                request->format, ctx.facts.format.sample_rate,
                                ctx.facts.format.channels);
  if (!body) {
    const WindowFailure& f = body.error();
    return text(f.kind == WindowFailure::Kind::Encoding ? 500 : 416, f.error.message());
  }
  const char* type = request->format == SliceFormat::Wav ? "audio/wav" : "application/octet-stream";
  return {200, type, std::move(body).value()};
}

// The page, with the run's refresh interval filled in.
ApiResponse serve_page(const RunFacts& facts) {
  const PageAsset& page = page_asset();
  std::string html(page.html);
  constexpr std::string_view kMark = "__STATUS_MS__";
  if (auto at = html.find(kMark); at != std::string::npos) {
    html.replace(at, kMark.size(), std::to_string(facts.status_ms));
  }
  ApiResponse r{200, "text/html; charset=UTF-8", std::move(html)};
  r.headers = {
      {"Content-Security-Policy", std::string(page.content_security_policy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  return r;
}

template <RingSampleType S>
ApiResponse serve_peaks(const ApiContext<S>& ctx, const Url& url) {
  auto request = parse_peaks_request(build_query_map(url.query.value_or("")));
  if (!request) return text(400, request.error().message());
  auto peaks = read_peaks(*ctx.ring, request->span, request->points, ctx.facts.format.channels);
  if (!peaks) return text(416, peaks.error().error.message());
  ApiResponse r{200, "application/json", write_peaks_json(*peaks)};
  r.headers = {{"Cache-Control", "no-store"}};
  return r;
}

}  // namespace

std::optional<std::string_view> ApiResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::span<const uint8_t> ApiResponse::body_bytes() const {
  if (const auto* s = std::get_if<std::string>(&body)) {
    return {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
  }
  return std::get<ByteBuffer>(body).span();
}

std::string_view ApiResponse::body_text() const {
  auto bytes = body_bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <RingSampleType S>
ApiResponse handle_request(std::string_view method, std::string_view target,
                           const ApiContext<S>& ctx) {
  if (method != "GET") return text(405, "method not allowed");

  std::string joined(kBaseUrl);
  joined += target;
  auto url = parse_url(joined);
  if (!url) return text(400, "bad request: " + url.error().message());

  if (url->path == "/status") return serve_status(ctx);
  if (url->path == "/read") return serve_read(ctx, *url);
  if (url->path == "/peaks") return serve_peaks(ctx, *url);
  if (url->path == "/") return serve_page(ctx.facts);
  return text(404, "not found");
}

#define AURALITH_INSTANTIATE(S) \
  template ApiResponse handle_request<S>(std::string_view, std::string_view, const ApiContext<S>&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
