#pragma once
// The web page the API serves at GET /: one document with its style sheet
// and script inline, built from web/ into the program when it is compiled,
// so the page needs nothing but the service, no network and no files. The
// Content-Security-Policy sent with it allows only that inline script and
// style (by hash), requests to the service itself, and media from the
// service or from the page's own Media Source (the player's audio).

#include <string_view>

namespace auralith {

struct PageAsset {
  std::string_view html;
  std::string_view content_security_policy;
};

const PageAsset& page_asset();

}  // namespace auralith
