// Fuzzes the URL parser on arbitrary input, alone and joined to the API's
// base URL the way the server sees request targets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_url(std::string_view input) {
  auto url = auralith::parse_url(input);
  if (!url) {
    check(!url.error().message().empty());
    return;
  }
  // Everything outside printable ASCII is percent-encoded or punycoded.
  for (char c : url->href) check(c > 0x20 && c < 0x7F);
  check(!url->path.empty() && url->path.front() == '/');
  check(!url->host.empty());
  // The serialized form parses back to itself.
  auto again = auralith::parse_url(url->href);
  check(again.ok());
  check(again->href == url->href);
  check(again->host == url->host && again->path == url->path && again->query == url->query &&
        again->fragment == url->fragment && again->port == url->port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_url(input);
  check_url(std::string("http://localhost") + std::string(input));
  return 0;
}
