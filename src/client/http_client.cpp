/*
 * Runs one blocking libcurl transfer and turns its outcome into a status code or a failure tagged
 * with the stage it broke in. After the URL check, one Exchange is shared by three callbacks: the
 * header callback judges the head and starts the sink, the body callback feeds it, and the
 * progress callback applies the time limits. A callback that refuses an answer records why in the
 * Exchange, and that record is read before curl's result, because curl knows only that a callback
 * stopped it. The collecting variant is the same transfer with a sink in memory.
 */
#include "client/http_client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "client/http_reason.h"
#include "core/unsigned_decimal.h"

namespace auralith {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings from curl_url_get belong to curl's allocator, so they go back through curl_free and not
// delete.
struct CurlTextDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// The checks a request builder makes before anything goes on the wire: the
// URL parses, and its scheme is one this client speaks.
std::optional<AppError> check_url(const std::string& url) {
  CurlUrl handle(curl_url());
  if (!handle) return AppError("builder error").add_cause("out of memory");
  // With no flags set, curl neither guesses a scheme nor fills in a default, so an address typed
  // without one fails here.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    AppError err("builder error");
    err.add_cause(curl_url_strerror(rc));
    return err;
  }
  char* raw = nullptr;
  rc = curl_url_get(handle.get(), CURLUPART_SCHEME, &raw, 0);
  // Owned before the result is checked, so each return below frees it.
  CurlText scheme(raw);
  if (rc != CURLUE_OK || scheme == nullptr) {
    AppError err(fmt::format("builder error for url ({})", url));
    err.add_cause(curl_url_strerror(rc));
    return err;
  }
  std::string_view s(scheme.get());
  // curl may parse other schemes it knows, such as ftp; this test narrows them to two.
  if (s != "http" && s != "https") {
    AppError err(fmt::format("builder error for url ({})", url));
    err.add_cause(fmt::format("URL scheme `{}` is not supported", s));
    return err;
  }
  return std::nullopt;
}

// Called for 400 to 599 only: 404 reads "HTTP status client error (404 Not Found) for url (...)",
// and 503 reads "server error".
AppError status_error(long code, const std::string& url) {
  const char* kind = code < 500 ? "client" : "server";
  return AppError(
      fmt::format("HTTP status {} error ({}) for url ({})", kind, http_status_text(code), url));
}

// The media type of a Content-Type value: parameters dropped, spaces
// trimmed, lower case.
std::string media_type(std::string_view value) {
  // Without a semicolon find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" ends up as "application/json".
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string out(value);
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether a head line is a Transfer-Encoding field whose last coding is
// chunked (the only coding that frames a response body).
bool is_chunked_field(std::string_view line) {
  constexpr std::string_view kName = "transfer-encoding:";
  if (line.size() < kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  }
  // media_type lowers the case and trims blanks but leaves the line ending, which the loop below
  // removes. " gzip, Chunked\r\n" becomes "gzip, chunked", which ends with the coding looked for.
  std::string value = media_type(line.substr(kName.size()));
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.pop_back();
  }
  return value.ends_with("chunked");
}

AppError unexpected(std::string what, const std::string& url) {
  return AppError(fmt::format("unexpected answer for url ({})", url)).add_cause(std::move(what));
}

// State shared with libcurl's callbacks during one perform.
struct Exchange {
  CURL* curl = nullptr;
  const std::string* url = nullptr;
  BodySink* sink = nullptr;
  HttpLimits limits;
  // A copy of the caller's expectation, because judge_head writes the length it learns from the
  // head into it.
  HttpExpectation expect;
  // Body bytes passed to the sink; with an expected length set, never more than that length.
  uint64_t received = 0;
  Clock::time_point start;
  // Moved on by the final head and by each call of on_body; the silence limits count from here.
  Clock::time_point last_body;
  // Set once a head with a status of 200 or above is complete. It switches on_progress from the
  // head limit to the silence limit and tells http_get which stage a transport error belongs to.
  bool head_done = false;
  bool chunked = false;  // the head being received says Transfer-Encoding: chunked
  long code = 0;
  // Set when on_progress gives up, since curl itself would report only an aborted callback.
  bool timed_out = false;
  std::optional<HttpFailure> failure;  // a refused status or a refusing sink
  bool reading_reason = false;         // the body of a refusal, up to kReasonBytes
};

// The body length an answer states in a field of its head, turned into bytes.
Result<uint64_t> length_stated(const Exchange& ex, const HttpExpectation::LengthFromField& from) {
  curl_header* field = nullptr;
  // Index 0 takes the first field of that name, CURLH_HEADER leaves out trailers and interim
  // heads, and -1 means the latest request.
  if (curl_easy_header(ex.curl, from.field.c_str(), 0, CURLH_HEADER, -1, &field) != CURLHE_OK ||
      field == nullptr) {
    return fail(unexpected(fmt::format("no {} field", from.field), *ex.url));
  }
  Result<uint64_t, DecimalError> value = parse_unsigned_decimal(field->value);
  if (!value.ok()) {
    return fail(
        unexpected(fmt::format("{} `{}` is not a count", from.field, field->value), *ex.url));
  }
  return from.bytes(*value);
}

// The head of a final answer against what the caller expects of it. A
// length stated by the answer itself becomes the expected length.
std::optional<AppError> judge_head(Exchange& ex, long code) {
  // A reference, so the length settled here also binds on_body and the check after the transfer.
  // The order matters: the stated length comes first, then the trailing bytes are added, and only
  // the sum is compared with Content-Length.
  HttpExpectation& want = ex.expect;
  if (want.status_200 && code != 200) {
    return unexpected(fmt::format("status {}, expected 200 OK", http_status_text(code)), *ex.url);
  }
  if (want.length_from_field) {
    Result<uint64_t> stated = length_stated(ex, *want.length_from_field);
    if (!stated.ok()) return std::move(stated).error();
    want.length = *stated;
  }
  if (want.length && want.trailing_length_field) {
    curl_header* field = nullptr;
    if (curl_easy_header(ex.curl, want.trailing_length_field->c_str(), 0, CURLH_HEADER, -1,
                         &field) == CURLHE_OK &&
        field != nullptr) {
      Result<uint64_t, DecimalError> extra = parse_unsigned_decimal(field->value);
      // Comparing with the room left avoids a sum that could wrap: on a length of 100, an extra of
      // up to UINT64_MAX - 100 is accepted.
      if (!extra.ok() || *extra > UINT64_MAX - *want.length) {
        return unexpected(
            fmt::format("{} `{}` is not a count", *want.trailing_length_field, field->value),
            *ex.url);
      }
      want.length = *want.length + *extra;
    }
  }
  if (!want.content_type.empty()) {
    char* raw = nullptr;
    curl_easy_getinfo(ex.curl, CURLINFO_CONTENT_TYPE, &raw);
    // An answer without a Content-Type compares as an empty type, and so fails when one is
    // expected.
    std::string got = raw == nullptr ? std::string() : media_type(raw);
    if (got != media_type(want.content_type)) {
      return unexpected(fmt::format("Content-Type `{}`, expected `{}`", raw == nullptr ? "" : raw,
                                    want.content_type),
                        *ex.url);
    }
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(ex.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // A differing Content-Length is refused here, before the sink starts. When none is announced, as
  // with chunks, the length is enforced while the body arrives and once more at its end.
  if (want.length) {
    if (announced >= 0 && static_cast<uint64_t>(announced) != *want.length) {
      return unexpected(
          fmt::format("body of {} bytes announced, expected {}", announced, *want.length), *ex.url);
    }
  } else if (want.framed && announced < 0 && !ex.chunked) {
    return unexpected("body without a length or chunks: its end could not be told from a cut",
                      *ex.url);
  }
  return std::nullopt;
}

// curl passes one head line per call, and the judging waits for the blank line that ends the head.
// Returning anything but len aborts the transfer; 0 does so because the blank line itself has at
// least one byte.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * count;
  if (ex->head_done) return len;  // trailer fields after a chunked body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) ex->chunked = false;  // the status line of another head
  if (is_chunked_field(line)) ex->chunked = true;
  if (line != "\r\n" && line != "\n") return len;

  long code = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return len;  // an interim answer; the final head follows
  ex->head_done = true;
  ex->code = code;
  // Starts the silence clock at the head; otherwise the wait for the first body piece would be
  // measured from the clock's epoch.
  ex->last_body = Clock::now();
  if (code >= 400 && code <= 599) {
    // The sink never sees it; its start is kept as the refusal's reason.
    ex->failure = HttpFailure{HttpStage::Status, status_error(code, *ex->url), code};
    // on_body writes into failure while this is set, so failure has to be filled first.
    ex->reading_reason = true;
    return len;
  }
  // curl follows redirects only when told to, so a 3xx arrives here as a final answer and is
  // judged like a 2xx.
  if (std::optional<AppError> wrong = judge_head(*ex, code)) {
    ex->failure = HttpFailure{HttpStage::Answer, std::move(*wrong)};
    return 0;
  }
  Status begun = ex->sink->begin();
  if (!begun.ok()) {
    ex->failure = HttpFailure{HttpStage::Sink, std::move(begun).error()};
    return 0;
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * count;
  ex->last_body = Clock::now();
  if (len == 0) return 0;
  if (ex->reading_reason) {
    std::string& reason = ex->failure->reason;
    // There is always room left here, because filling the buffer ends the transfer. With 500 bytes
    // held, a piece of 100 adds 12 and the read stops at 512.
    reason.append(data, std::min(len, kReasonBytes - reason.size()));
    return reason.size() < kReasonBytes ? len : CURL_WRITEFUNC_ERROR;
  }
  // Nothing past the expected length is taken: a body that goes on is not
  // the window asked for, however long it would go on.
  if (ex->expect.length && len > *ex->expect.length - ex->received) {
    ex->failure = HttpFailure{
        HttpStage::Answer,
        unexpected(fmt::format("body longer than the expected {} bytes", *ex->expect.length),
                   *ex->url)};
    return CURL_WRITEFUNC_ERROR;
  }
  // The test above keeps received at or below the expected length, so its subtraction cannot wrap.
  // With 900 of 1000 bytes taken, a piece of 100 passes and one of 101 is refused.
  ex->received += len;
  Status written = ex->sink->write({reinterpret_cast<const uint8_t*>(data), len});
  if (!written.ok()) {
    ex->failure = HttpFailure{HttpStage::Sink, std::move(written).error()};
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// libcurl calls this often while data flows and about once a second while
// waiting, which is what the per-step limits need.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  Clock::time_point now = Clock::now();
  // Giving up here only ends the reading of the reason: the Status failure is already recorded and
  // is returned with whatever text has arrived, so timed_out stays unset.
  if (ex->reading_reason) return now - ex->last_body > kReasonWait ? 1 : 0;
  bool late = ex->head_done ? now - ex->last_body > ex->limits.body_idle
                            : now - ex->start > ex->limits.head;
  if (late) {
    ex->timed_out = true;
    return 1;
  }
  return 0;
}

// curl's own description and the system error beneath it, as causes.
void add_transport_causes(AppError& err, CURL* curl, CURLcode rc, const char* errbuf,
                          bool timed_out) {
  // When on_progress gave up, this is the only cause added, since curl's text would speak of an
  // aborted callback. A timeout found by curl gets this line and curl's own text.
  if (timed_out || rc == CURLE_OPERATION_TIMEDOUT) err.add_cause("operation timed out");
  if (!timed_out) err.add_cause(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  long os_errno = 0;
  if (!timed_out && curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
      os_errno != 0) {
    err.add_cause(os_error_text(static_cast<int>(os_errno)));
  }
}

// Collects the body in memory, up to a limit.
class BytesSink : public BodySink {
 public:
  explicit BytesSink(size_t max_bytes) : max_bytes_(max_bytes) {}
  Status begin() override { return {}; }
  Status write(std::span<const uint8_t> bytes) override {
    // body_ never grows past the limit, so the subtraction cannot wrap. With a limit of 10 and 7
    // bytes held, 3 more fit and 4 are refused whole.
    if (bytes.size() > max_bytes_ - body_.size()) {
      return fail(AppError("request or response body error")
                      .add_cause(fmt::format("response body exceeds {} bytes", max_bytes_)));
    }
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  // Callable only on an rvalue, because it empties the sink.
  std::string take() && { return std::move(body_); }

 private:
  size_t max_bytes_;
  std::string body_;
};

}  // namespace

Result<long, HttpFailure> http_get(const std::string& url, BodySink& sink,
                                   const HttpRequestOptions& options) {
  const HttpLimits& limits = options.limits;
  if (std::optional<AppError> bad = check_url(url)) {
    return fail(HttpFailure{HttpStage::Request, std::move(*bad)});
  }
  CurlEasy curl(curl_easy_init());
  if (!curl) {
    return fail(
        HttpFailure{HttpStage::Request, AppError(fmt::format("builder error for url ({})", url))
                                            .add_cause("curl_easy_init failed")});
  }

  Exchange ex;
  ex.curl = curl.get();
  ex.url = &url;
  ex.sink = &sink;
  ex.limits = limits;
  ex.expect = options.expect;
  // curl writes its message here during the transfer; it stays empty if curl has none, and the
  // generic text is used instead.
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Sent as built: no dot-segment clean-up.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Setting POSTFIELDS also selects POST, and the empty string with size 0 sends an empty body
  // instead of asking a read callback for one. Any method other than "POST" goes out as GET.
  if (options.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // Unless told otherwise, curl takes a proxy from the environment; the empty string turns that
  // off.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Bounds connecting alone; on_progress applies the same limit to everything up to the end of the
  // head.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.head.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  // curl leaves progress calls off by default, and the head and silence limits depend on them.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  // curl keeps only a pointer to this list, so it has to live until the transfer is over. The
  // field text may go earlier, because curl_slist_append copies it.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (options.bearer_token) {
    const std::string field = "Authorization: Bearer " + *options.bearer_token;
    headers.reset(curl_slist_append(nullptr, field.c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }

  ex.start = Clock::now();
  CURLcode rc = curl_easy_perform(c);

  // Looked at before rc: a refused status can end with CURLE_OK when its short body is read to the
  // end, and must still fail.
  if (ex.failure) return fail(std::move(*ex.failure));
  if (rc == CURLE_OK) {
    // Only a short or empty body can differ here, since on_body already stops a longer one.
    if (ex.expect.length && ex.received != *ex.expect.length) {
      return fail(HttpFailure{
          HttpStage::Answer,
          unexpected(fmt::format("body of {} bytes, expected {}", ex.received, *ex.expect.length),
                     url)});
    }
    return ex.code;
  }
  if (!ex.head_done) {
    AppError err(fmt::format("error sending request for url ({})", url));
    add_transport_causes(err, c, rc, errbuf, ex.timed_out);
    long os_errno = 0;
    // Both conditions are needed: curl reports the same code for other connection errors, such as
    // an unreachable host.
    const bool refused = rc == CURLE_COULDNT_CONNECT &&
                         curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
                         os_errno == ECONNREFUSED;
    return fail(HttpFailure{HttpStage::Request, std::move(err), 0, {}, refused});
  }
  AppError err("request or response body error");
  add_transport_causes(err, c, rc, errbuf, ex.timed_out);
  return fail(HttpFailure{HttpStage::Body, std::move(err)});
}

Result<std::string, HttpFailure> http_get_bytes(const std::string& url, size_t max_bytes,
                                                const HttpRequestOptions& options) {
  BytesSink sink(max_bytes);
  Result<long, HttpFailure> got = http_get(url, sink, options);
  if (!got.ok()) {
    HttpFailure f = std::move(got).error();
    if (f.stage == HttpStage::Sink) f.stage = HttpStage::Body;  // only the size limit refuses
    return fail(std::move(f));
  }
  return std::move(sink).take();
}

}  // namespace auralith
