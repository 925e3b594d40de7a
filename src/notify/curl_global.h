#pragma once
// libcurl's global set-up, done once per process before the first handle is
// made: curl_global_init may not race with other threads using libcurl.

namespace auralith {

void init_curl_once();

}  // namespace auralith
