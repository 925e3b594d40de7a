// Drives the request handler with arbitrary methods and request targets on a
// small ring of each sample type, with a clock and a recorded gap, so every
// way of naming a window is reached. Every request must get one of the known
// answers, and text answers never end with a newline. The requests let
// through without a token are exactly those answered with the page. A
// window's headers agree with its bytes. An overview from /peaks has as many
// lows as highs, at most as many as asked for, each low no higher than its
// high, and covers only held samples, with times that run forwards. A FLAC
// window is drained to its end and starts as a FLAC stream does.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/handler.h"
#include "readers/peaks.h"

namespace {

using namespace auralith;

template <RingSampleType S>
ApiContext<S> make_context(uint16_t channels) {
  const StreamFormat format{8000, channels, SampleTraits<S>::format};
  ApiContext<S> ctx{make_shared_recorder<S>(2500, format),
                    RunFacts{.source_label = "mic:fuzz",
                             .source_detail = "",
                             .format = {8000, channels, SampleTraits<S>::format},
                             .format_label = std::string(SampleTraits<S>::label),
                             .ring_bytes = 2500 * sizeof(S),
                             .output = "",
                             .listen = ""}};
  // Enough samples for the overview to use its per-block summary as well; the
  // middle block is silence filling a loss, after which the clock jumps.
  static S samples[3000] = {};
  for (int i = 0; i < 3000; ++i) samples[i] = static_cast<S>((i * 37) % 1000);
  auto guard = ctx.ring->lock();
  const UnixNanos t0 = 1797318715'000'000'000;
  BlockTiming before{t0, true, false, std::nullopt};
  BlockTiming lost{std::nullopt, false, false, GapCause::Overrun};
  BlockTiming after{t0 + 3'000'000'000, true, false, std::nullopt};
  guard.push_block(std::span<const S>(samples).first(1700), before);
  guard.push_block(std::span<const S>(samples).subspan(1700, 300), lost);
  guard.push_block(std::span<const S>(samples).subspan(2000), after);
  return ctx;
}

// The numbers of a JSON list that starts right after `key` in `body`.
std::vector<double> list_after(std::string_view body, std::string_view key) {
  auto at = body.find(key);
  if (at == std::string_view::npos) std::abort();
  std::vector<double> out;
  std::string text(body.substr(at + key.size()));
  const char* p = text.c_str();
  while (*p != ']') {
    char* end = nullptr;
    out.push_back(std::strtod(p, &end));
    if (end == p) std::abort();
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// The number after `key` in `body`.
uint64_t number_after(std::string_view body, std::string_view key) {
  auto at = body.find(key);
  if (at == std::string_view::npos) std::abort();
  return std::strtoull(std::string(body.substr(at + key.size(), 24)).c_str(), nullptr, 10);
}

// The text of a JSON string after `key` in `body`, or empty when absent.
std::string_view text_after(std::string_view body, std::string_view key) {
  auto at = body.find(key);
  if (at == std::string_view::npos) return {};
  body.remove_prefix(at + key.size());
  return body.substr(0, body.find('"'));
}

// An overview, however its stretch was named (positions or times), covers
// samples the ring holds: the same stretch read as a window is there, at the
// same positions. Its times run forwards (both are UTC texts of one shape,
// so they compare as texts).
template <RingSampleType S>
void check_peaks(const ApiResponse& r, const ApiContext<S>& ctx) {
  if (r.status != 200) return;
  const std::string_view body = r.body_text();
  if (!body.starts_with("{\"start\":") || body.back() != '}') std::abort();
  const auto lo = list_after(body, "\"min\":[");
  const auto hi = list_after(body, "\"max\":[");
  if (lo.size() != hi.size() || lo.size() > kMaxPeakPoints) std::abort();
  for (size_t i = 0; i < lo.size(); ++i) {
    if (!(lo[i] <= hi[i])) std::abort();
  }
  const uint64_t start = number_after(body, "{\"start\":");
  const uint64_t end = number_after(body, ",\"end\":");
  if (start > end) std::abort();
  const uint64_t total = ctx.ring->lock()->total_written();
  if (end > total) std::abort();
  ApiResponse window =
      handle_request("GET",
                     "/read?format=raw&end_back_samples=" + std::to_string(total - end) +
                         "&count_samples=" + std::to_string(end - start),
                     ctx);
  if (window.status != 200 || window.header("Auralith-Start") != std::to_string(start))
    std::abort();
  const std::string_view t0 = text_after(body, "\"start_time\":\"");
  const std::string_view t1 = text_after(body, "\"end_time\":\"");
  if (t0.empty() != t1.empty() || t0 > t1) std::abort();
}

template <RingSampleType S>
void check(std::string_view method, std::string_view target, const ApiContext<S>& ctx) {
  ApiResponse r = handle_request(method, target, ctx);
  switch (r.status) {
    case 200:
    case 400:
    case 404:
    case 405:
    case 416:
    case 500:
      break;
    case 201:
    case 204:
    case 503:
      break;  // a mark made or deleted; the marks store full
    default:
      std::abort();
  }
  if (r.content_type.empty()) std::abort();
  if (r.status != 200 && !r.body_text().empty() && r.body_text().back() == '\n') std::abort();
  // A service with a token serves exactly the page without it.
  const bool page = r.status == 200 && r.content_type.starts_with("text/html");
  if (asks_for_page(method, target) != page) std::abort();
  // A HEAD has the GET's head, no body: its length is all there is to check.
  if (method == "HEAD") {
    if (!r.take_body().empty()) std::abort();
    if (r.status == 200 && r.route == ApiRoute::Read && r.content_type != "audio/flac") {
      const auto* body = std::get_if<std::unique_ptr<BodySource>>(&r.body);
      if (body == nullptr || !(*body)->size()) std::abort();
    }
    return;
  }
  if (r.status == 200 && r.route == ApiRoute::Read) {
    auto start = r.header("Auralith-Start");
    auto samples = r.header("Auralith-Samples");
    if (!start || !samples || !r.header("Auralith-Gaps")) std::abort();
    const uint64_t n = std::strtoull(std::string(*samples).c_str(), nullptr, 10);
    if (r.content_type == "application/octet-stream" && r.take_body().size() != n * sizeof(S)) {
      std::abort();
    }
  }
  if (r.route == ApiRoute::Peaks) check_peaks(r, ctx);
  if (r.content_type == "audio/flac") {
    // Encoded as it is taken: the whole stream, which starts as FLAC does.
    if (r.status != 200 || ctx.facts.format.sample_format == SampleFormat::F32) std::abort();
    if (!r.take_body().starts_with("fLaC")) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto f32 = make_context<float>(2);
  static const auto i16 = make_context<int16_t>(1);
  static const auto u16 = make_context<uint16_t>(3);
  if (size == 0) return 0;
  // First byte: which ring; then "method\ntarget" (a plain GET without '\n').
  const uint8_t pick = data[0] % 3;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view method = "GET";
  std::string_view target = rest;
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
    method = rest.substr(0, nl);
    target = rest.substr(nl + 1);
  }
  if (pick == 0) check(method, target, f32);
  if (pick == 1) check(method, target, i16);
  if (pick == 2) check(method, target, u16);
  return 0;
}
