#include "url/form_urlencoded.h"

#include "core/text.h"
#include "url/url_percent.h"

namespace auralith {

namespace {

// '+' means a space; "%2B" stays a literal plus because decoding comes after.
// A BOM in the decoded bytes is kept, not stripped.
std::string decode_component(std::string_view s) {
  std::string spaced(s);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return lossy_utf8(percent_decode(spaced));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= input.size()) {
    size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view piece = input.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(decode_component(name), decode_component(value));
  }
  return out;
}

}  // namespace auralith
