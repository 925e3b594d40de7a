#include "notify/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace auralith {

void init_curl_once() {
  static std::once_flag once;
  // A failure here shows again, as the failure of each transfer.
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace auralith
