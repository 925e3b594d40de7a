#pragma once
// A small blocking HTTP/1.1 client for the client commands: one GET of a full
// URL, the status checked before any of the body is taken, the body streamed
// to a sink or collected as bytes. Plain http and https (with the system's
// trust store) are served; proxy settings from the environment are ignored,
// since the service is local.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"

namespace auralith {

// Where an exchange failed; each caller puts its own context in front.
enum class HttpStage {
  Request,  // unusable URL, or connecting, sending or receiving the head failed
  Status,   // the answer had a status from 400 to 599; only the start of its body was read
  Answer,   // another status, type or length than the one expected
  Body,     // the body broke off, stalled, or could not be taken
  Sink,     // the sink refused the body; its own error is passed on unchanged
};

struct HttpFailure {
  HttpStage stage;
  AppError error;
  // Status stage: the answer's code and the start of its body (at most
  // kReasonBytes, as sent), where a service says why it refused.
  long status = 0;
  std::string reason = {};
  // Request stage: nothing listened at the address (the connection was refused).
  bool refused = false;
};

// How much of a refusal's body is kept as its reason, and how long the client
// waits for it: a refusal that never sends its body is not waited on.
inline constexpr size_t kReasonBytes = 512;
inline constexpr std::chrono::milliseconds kReasonWait{2000};

// Takes the body of an accepted answer (status below 400).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once when the head has been accepted, before any body bytes, even
  // when the body is empty.
  virtual Status begin() = 0;
  virtual Status write(std::span<const uint8_t> bytes) = 0;
};

struct HttpLimits {
  // From the start until the whole response head has arrived (connecting,
  // sending the request, waiting for the answer).
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  // The longest wait for the next piece of the body. A limit on silence
  // rather than on the whole body, so that a long window written to a slow
  // disk is not cut off while a stalled service still is.
  std::chrono::milliseconds body_idle{std::chrono::seconds(30)};
  // A body arriving slower than `low_speed_bytes` a second on average over
  // `low_speed_time` fails: a service that drips one byte now and then never
  // trips the silence limit above, and would hold the command forever.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
};

// What an answer must be to count as success. Anything else fails in the
// Answer stage before the sink is started, or, for a body that turns out
// longer or shorter, without the sink being committed: the sink stops taking
// bytes at the expected size.
struct HttpExpectation {
  bool status_200 = false;           // only "200 OK" (no 204, no redirect)
  std::string content_type{};        // media type, compared without parameters; empty: any
  std::optional<uint64_t> length{};  // exact body length in bytes
  // Without an expected length: the answer must still mark where its body
  // ends (Content-Length or chunked), so that a body cut short is told from
  // a whole one. A body read to the close of the connection is refused.
  bool framed = false;
  // For an answer whose size is not known before the request: the exact
  // body length follows from the value of header field `field` (an unsigned
  // decimal, which must be there) through `bytes`, and is then held to as
  // `length` is.
  struct LengthFromField {
    std::string field;
    std::function<uint64_t(uint64_t)> bytes;
  };
  std::optional<LengthFromField> length_from_field{};
  // With an expected length: when the answer has header field `field` (an
  // unsigned decimal), that many bytes of its own follow the ones `length`
  // counts (the marks' chunks after a WAV window's samples), and the sum is
  // held to. An absent field adds nothing.
  std::optional<std::string> trailing_length_field{};
};

// One request's settings besides the URL.
struct HttpRequestOptions {
  HttpLimits limits{};
  HttpExpectation expect{};
  std::optional<std::string> bearer_token{};  // sent as "Authorization: Bearer …"
  // "GET", or "POST" (with an empty body) for the few requests that change
  // something in the service.
  std::string method = "GET";
};

// One GET; the body goes to `sink`. Returns the status code.
Result<long, HttpFailure> http_get(const std::string& url, BodySink& sink,
                                   const HttpRequestOptions& options = {});

// One GET with the whole body collected in memory; a body longer than
// `max_bytes` fails in the Body stage.
Result<std::string, HttpFailure> http_get_bytes(const std::string& url, size_t max_bytes,
                                                const HttpRequestOptions& options = {});

}  // namespace auralith
