#pragma once
// Request routing of the local API: one method and request target in, one
// complete response out. No sockets involved, so every answer can be checked
// directly; the server layer only frames and sends what this returns.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/byte_buffer.h"
#include "core/run_facts.h"
#include "ring/recorder.h"
#include "ring/sample_traits.h"

namespace auralith {

inline constexpr std::string_view kTextPlain = "text/plain; charset=UTF-8";

// A response the server sends as is, plus its own framing headers. Window
// bodies stay in the ByteBuffer they were built in, so they are never copied
// again on their way to the socket.
struct ApiResponse {
  unsigned status = 200;
  std::string content_type;
  std::variant<std::string, ByteBuffer> body;
  // Headers of the program's own besides Content-Type (the page's security
  // policy), in the order they are sent.
  std::vector<std::pair<std::string, std::string>> headers = {};

  std::optional<std::string_view> header(std::string_view name) const;

  std::span<const uint8_t> body_bytes() const;
  // The body as text (for text answers and tests).
  std::string_view body_text() const;
};

// What the handler needs of the run; the same for every request.
template <RingSampleType S>
struct ApiContext {
  SharedRecorderPtr<S> ring;
  RunFacts facts;
};

// Judges the method, then the URL, then the path, then the parameters, and
// only then touches the ring; every failure becomes its answer.
template <RingSampleType S>
ApiResponse handle_request(std::string_view method, std::string_view target,
                           const ApiContext<S>& ctx);

#define AURALITH_DECLARE_HANDLER_(S)                                            \
  extern template ApiResponse handle_request<S>(std::string_view, std::string_view, \
                                                const ApiContext<S>&);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_DECLARE_HANDLER_)
#undef AURALITH_DECLARE_HANDLER_

}  // namespace auralith
