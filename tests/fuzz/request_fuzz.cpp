// Drives the request handler with arbitrary methods and request targets on a
// small ring of each sample type. Every request must get one of the known
// answers, and text answers never end with a newline.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/handler.h"

namespace {

using namespace auralith;

template <RingSampleType S>
ApiContext<S> make_context(uint16_t channels) {
  ApiContext<S> ctx{make_shared_recorder<S>(16),
                    RunFacts{.source_label = "mic:fuzz",
                             .source_detail = "",
                             .format = {8000, channels, SampleTraits<S>::format},
                             .format_label = std::string(SampleTraits<S>::label),
                             .ring_bytes = 16 * sizeof(S),
                             .output = "",
                             .listen = ""}};
  S samples[11] = {};
  for (int i = 0; i < 11; ++i) samples[i] = static_cast<S>(i * 3);
  auto guard = ctx.ring->lock();
  guard->push_slice(samples);
  return ctx;
}

template <RingSampleType S>
void check(std::string_view method, std::string_view target, const ApiContext<S>& ctx) {
  ApiResponse r = handle_request(method, target, ctx);
  switch (r.status) {
    case 200: case 400: case 404: case 405: case 416: case 500: break;
    default: std::abort();
  }
  if (r.content_type.empty()) std::abort();
  if (r.status != 200 && !r.body_text().empty() && r.body_text().back() == '\n') std::abort();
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
