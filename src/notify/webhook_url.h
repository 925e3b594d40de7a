#pragma once
// The address of a webhook: an http:// or https:// URL, checked when the
// service starts so that a typing error stops the start with a sentence
// rather than failing every event later. Logs name a webhook by its scheme,
// host and port only: the path and query of a webhook's URL often hold its
// secret.

#include <string>
#include <string_view>

#include "core/result.h"

namespace auralith {

struct WebhookUrl {
  std::string url;    // as given
  std::string shown;  // "https://hooks.example:8443", for logs
};

// Fails with "--notify-url {url} is not a URL: {why}", "--notify-url
// {url}: only http:// and https:// URLs can receive events", or, for a URL
// with a user name or password, "--notify-url {scheme://host:port}: a
// webhook URL cannot carry a user name or password (…)".
Result<WebhookUrl> check_webhook_url(std::string_view url);

}  // namespace auralith
