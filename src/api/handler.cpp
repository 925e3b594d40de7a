#include "api/handler.h"

#include <new>
#include <utility>

#include "api/page_asset.h"
#include "api/peaks_document.h"
#include "api/peaks_request.h"
#include <fmt/format.h>

#include "api/read_request.h"
#include "ring/flac.h"
#include "ring/flac_window_stream.h"
#include "ring/window.h"
#include "ring/window_stream.h"
#include "status/status_payload.h"
#include "url/url.h"

namespace auralith {

namespace {

// Request targets are resolved as if sent to this fixed origin.
constexpr std::string_view kBaseUrl = "http://localhost";
constexpr std::string_view kPagePath = "/";

Result<Url> resolve_target(std::string_view target) {
  std::string joined(kBaseUrl);
  joined += target;
  return parse_url(joined);
}

ApiResponse text(unsigned status, std::string body) {
  return {status, std::string(kTextPlain), std::move(body)};
}

// A request that cannot be served right now: the client may try again.
ApiResponse busy(std::string why) {
  ApiResponse r = text(503, "busy: " + std::move(why));
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

ApiResponse out_of_memory() { return busy("out of memory for this response; try again shortly"); }

// A stream together with its share of the response budget, given back when
// the response ends however it ends.
class BudgetedBody : public BodySource {
 public:
  BudgetedBody(std::unique_ptr<BodySource> inner,
               std::optional<ResponseBudget::Reservation> reservation)
      : inner_(std::move(inner)), reservation_(std::move(reservation)) {}
  std::optional<uint64_t> size() const override { return inner_->size(); }
  Result<std::span<const uint8_t>> next() override { return inner_->next(); }

 private:
  std::unique_ptr<BodySource> inner_;
  std::optional<ResponseBudget::Reservation> reservation_;
};

// A window's body, whichever stream encodes it.
template <class Stream, RingSampleType S>
Result<std::unique_ptr<BodySource>, WindowFailure> open_stream(SharedRecorderPtr<S> ring,
                                                               const WindowStreamPlan& plan) {
  auto stream = Stream::open(std::move(ring), plan);
  if (!stream) return fail(std::move(stream).error());
  return std::unique_ptr<BodySource>(std::move(stream).value());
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

  const StreamFormat& f = ctx.facts.format;
  const bool flac = request->format == SliceFormat::Flac;
  if (flac) {
    // A stream FLAC cannot carry (float samples, more than 8 channels) is the
    // request's fault whatever the window: judged with the parameters.
    if (Status fits = check_flac_stream(f); !fits) {
      return text(400, fits.error().message() + "; use format=wav or format=raw");
    }
  }
  const WindowStreamPlan plan{
      .end_back_samples = request->end_back_samples,
      .count_samples = request->count_samples,
      .format = request->format,
      .sample_rate = f.sample_rate,
      .channels = f.channels,
      .horizon_samples = static_cast<uint64_t>(f.sample_rate) * f.channels * kRescueSeconds,
  };
  std::optional<ResponseBudget::Reservation> held;
  if (ctx.budget) {
    const uint64_t capacity = ctx.facts.ring_bytes / sizeof(S);
    const uint64_t need = flac ? flac_window_stream_memory(plan, capacity, sizeof(S))
                               : window_stream_memory(plan, capacity, sizeof(S));
    held = ResponseBudget::try_reserve(ctx.budget, need);
    if (!held) {
      return busy(fmt::format(
          "responses in flight hold {} of the {} bytes of response memory and this read needs {}; "
          "try again shortly",
          ctx.budget->in_use(), ctx.budget->limit(), need));
    }
  }
  auto stream = flac ? open_stream<FlacWindowStream<S>>(ctx.ring, plan)
                     : open_stream<WindowStream<S>>(ctx.ring, plan);
  if (!stream) {
    const WindowFailure& failure = stream.error();
    return text(failure.kind == WindowFailure::Kind::Encoding ? 500 : 416,
                failure.error.message());
  }
  return {200, std::string(slice_media_type(request->format)),
          std::make_unique<BudgetedBody>(std::move(stream).value(), std::move(held))};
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
  if (const auto* b = std::get_if<ByteBuffer>(&body)) return b->span();
  return {};
}

std::string ApiResponse::take_body() {
  auto* source = std::get_if<std::unique_ptr<BodySource>>(&body);
  if (source == nullptr) return std::string(body_text());
  std::string out;
  for (;;) {
    auto piece = (*source)->next();
    if (!piece.ok() || piece->empty()) break;
    out.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  return out;
}

std::string_view ApiResponse::body_text() const {
  auto bytes = body_bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool asks_for_page(std::string_view method, std::string_view target) {
  if (method != "GET") return false;
  try {
    auto url = resolve_target(target);
    return url && url->path == kPagePath;
  } catch (const std::bad_alloc&) {
    return false;  // judged as any other request: it needs the token
  }
}

template <RingSampleType S>
ApiResponse handle_request(std::string_view method, std::string_view target,
                           const ApiContext<S>& ctx) {
  // No allocation failure may end the service: it refuses this one request.
  try {
    if (method != "GET") return text(405, "method not allowed");

    auto url = resolve_target(target);
    if (!url) return text(400, "bad request: " + url.error().message());

    if (url->path == "/status") return serve_status(ctx);
    if (url->path == "/read") return serve_read(ctx, *url);
    if (url->path == "/peaks") return serve_peaks(ctx, *url);
    if (url->path == kPagePath) return serve_page(ctx.facts);
    return text(404, "not found");
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

#define AURALITH_INSTANTIATE(S) \
  template ApiResponse handle_request<S>(std::string_view, std::string_view, const ApiContext<S>&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
