#pragma once
// The web page the API serves at GET /: one document with its style sheet
// and script inline, built from web/ into the program when it is compiled,
// so the page needs nothing but the service, no network and no files. The
// Content-Security-Policy sent with it allows only that inline script and
// style (by hash) and requests to the service itself (its data, and the
// audio stream the page's player plays).

#include <string_view>

namespace auralith {

struct PageAsset {
  std::string_view html;
  std::string_view content_security_policy;
};

const PageAsset& page_asset();

}  // namespace auralith
