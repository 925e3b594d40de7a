/*
 * Checks a webhook URL with libcurl's own URL parser and builds the short form that names it in
 * logs. The scheme is checked first, then scheme, host and port are joined, and that short form
 * also names the URL in the refusal of embedded credentials.
 */
#include "notify/webhook_url.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace auralith {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};

// A missing part and a failed lookup both give an empty string; has_part tells whether a part is
// there at all, even an empty one.
std::string part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, TextFree> text(raw);
  return text.get();
}

bool has_part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  const bool present = curl_url_get(u, which, &raw, 0) == CURLUE_OK && raw != nullptr;
  curl_free(raw);
  return present;
}

}  // namespace

Result<WebhookUrl> check_webhook_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) return fail(AppError("out of memory"));
  const std::string given(url);
  // With no flags set, libcurl does not guess a scheme, so "hooks.example/x" fails here instead of
  // being taken as http.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, given.c_str(), 0); rc != CURLUE_OK) {
    return fail(
        AppError(fmt::format("--notify-url {} is not a URL: {}", given, curl_url_strerror(rc))));
  }
  const std::string scheme = part(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return fail(AppError(
        fmt::format("--notify-url {}: only http:// and https:// URLs can receive events", given)));
  }
  std::string shown = scheme + "://" + part(parsed.get(), CURLUPART_HOST);
  if (std::string port = part(parsed.get(), CURLUPART_PORT); !port.empty()) shown += ":" + port;
  // libcurl would send them as "Authorization: Basic", which a webhook's
  // POST never carries. Named by scheme, host and port: the password stays
  // out of the log.
  if (has_part(parsed.get(), CURLUPART_USER) || has_part(parsed.get(), CURLUPART_PASSWORD) ||
      has_part(parsed.get(), CURLUPART_OPTIONS)) {
    return fail(AppError(fmt::format(
        "--notify-url {}: a webhook URL cannot carry a user name or password (user:password@), "
        "which would be sent as an Authorization header; put the secret into the URL's path or "
        "query instead",
        shown)));
  }
  return WebhookUrl{given, std::move(shown)};
}

}  // namespace auralith
