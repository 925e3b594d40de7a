#pragma once
// Request routing of the local API: one method and request target in, one
// complete response out. No sockets involved, so every answer can be checked
// directly; the server layer only frames and sends what this returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/http_stats.h"
#include "api/response_budget.h"
#include "clips/clip_keeper.h"
#include "codec/sample_traits.h"
#include "core/body_source.h"
#include "core/byte_buffer.h"
#include "core/event_hub.h"
#include "core/run_facts.h"
#include "ring/recorder.h"

namespace auralith {

inline constexpr std::string_view kTextPlain = "text/plain; charset=UTF-8";

// A response the server sends as is, plus its own framing headers. Windows
// are a BodySource the server pulls in pieces as the client takes them, so a
// window never exists as a whole copy.
struct ApiResponse {
  unsigned status = 200;
  std::string content_type;
  std::variant<std::string, ByteBuffer, std::unique_ptr<BodySource>> body;
  // Headers of the program's own besides Content-Type (the page's security
  // policy, Retry-After on a 503, what a /read window holds), in the order
  // they are sent.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // For the statistics: which route answered, and how long a window it gave.
  ApiRoute route = ApiRoute::Other;
  std::optional<double> window_seconds = std::nullopt;

  std::optional<std::string_view> header(std::string_view name) const;

  // The body of a text or buffer answer (empty for a streamed one).
  std::span<const uint8_t> body_bytes() const;
  // The body as text (for text answers and tests).
  std::string_view body_text() const;
  // The whole body, a streamed one pulled to its end (for tests and tools).
  std::string take_body();
};

// Where the API writes a line for the service's log (a live stream that
// ended by itself); none: nothing is logged.
using ApiLog = std::function<void(const std::string& line)>;

// What the handler needs of the run; the same for every request.
template <RingSampleType S>
struct ApiContext {
  SharedRecorderPtr<S> ring;
  RunFacts facts;
  // Response memory across all requests; none means no cap (tests).
  std::shared_ptr<ResponseBudget> budget = nullptr;
  ApiLog log = nullptr;
  // Where a change a request makes (a mark added) is told; none: nowhere.
  SharedEventHub events = nullptr;
  // Keeps the clips /clips makes and lists; none: the routes are not there.
  std::shared_ptr<ClipKeeper> clips = nullptr;
};

// How long ahead a window's endangered part is copied: the writer may run
// this far ahead of a client before the client must keep pace with it.
inline constexpr uint64_t kRescueSeconds = 10;

// Judges the method, then the URL, then the path, then the parameters, and
// only then touches the ring; every failure becomes its answer. `http` is
// what GET /metrics reports of the API's own traffic (none when absent);
// `body_bytes` the length of the request's body, which no route reads.
// HEAD is answered on every GET route with the GET's status and headers
// and a body (HeadBody) that states the GET's length and holds no bytes.
template <RingSampleType S>
ApiResponse handle_request(std::string_view method, std::string_view target,
                           const ApiContext<S>& ctx, const HttpStats* http = nullptr,
                           uint64_t body_bytes = 0);

// Keeps the clip a POST /clips query asks for, on behalf of `cause`, and
// answers as that route does (202 with the clip, or the refusal).
ApiResponse keep_clip_answer(ClipKeeper& keeper, std::string_view query, ClipCause cause);

// Whether handle_request answers this request with the web page (or, for a
// HEAD, its head). The page holds no data (the figures and the audio come from its own requests),
// so it is the one answer a service with an access token gives without it.
bool asks_for_page(std::string_view method, std::string_view target);

#define AURALITH_DECLARE_HANDLER_(S)                                                \
  extern template ApiResponse handle_request<S>(std::string_view, std::string_view, \
                                                const ApiContext<S>&, const HttpStats*, uint64_t);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_HANDLER_)
#undef AURALITH_DECLARE_HANDLER_

}  // namespace auralith
